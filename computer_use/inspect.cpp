/*
 * Reads the desktop through the accessibility service and turns it into a snapshot that an action
 * can be judged against and later compared with a fresh one. inspect builds that Context: focus
 * supplies the window and focused element, a hit test supplies the target under a point, and
 * ancestors gathers the facts that risk weighs. revalidate inspects again and refuses if trust,
 * the epoch or the context has changed. tree and node give a bounded JSON view of the focused
 * window, with secure content redacted.
 */
#include "computer_use/inspect.h"

#include <cmath>

#include "computer_use/state.h"
#include "core/text.h"

namespace computer_use::mac {
namespace {

using platform::AxRef;
using platform::AxValue;

// Two missing elements count as equal and one missing element does not. Contexts depend on this,
// since the destination is null for everything but a drag.
bool same(const AxRef& a, const AxRef& b) {
  if (!a || !b) return !a && !b;
  return a->same_as(*b);
}

// A missing attribute and one of another type both become null, so callers have a single case to
// check.
AxRef element_of(const AxValue& v) { return std::holds_alternative<AxRef>(v) ? std::get<AxRef>(v) : nullptr; }

// Only the text is lowercased, so the word must be given in lower case.
bool contains_lower(const std::string& text, std::string_view word) {
  return core::to_lower(text).find(word) != std::string::npos;
}

core::Result<AxRef> system_wide() { return Ax::owned(services().accessibility->system_wide()); }

// The element under the point, owned; `failure` names a failed hit test.
core::Result<AxRef> hit(platform::Point at, const char* failure) {
  auto system = TRY(system_wide());
  // Hit tests take single-precision coordinates.
  const platform::Point p{static_cast<double>(static_cast<float>(at.x)), static_cast<double>(static_cast<float>(at.y))};
  auto found = system->element_at(p);
  if (!found) return core::fail(failure);
  return Ax::owned(std::move(*found));
}

bool is_key_or_type(const AxAction& a) { return a.kind == "key" || a.kind == "type"; }

// Rounds to the nearest whole number, halves away from zero, so 85.5 reads as 86. An absent value
// reads as 0.
std::string whole(std::optional<double> v) { return std::to_string(std::llround(v.value_or(0))); }

// Looks at the first link alone, which is the target itself, and answers with fixed words, so no
// text from the inspected application gets into the description this way.
std::string control_word(const std::vector<Facts>& chain) {
  if (chain.empty()) return "inspected control";
  const std::string& role = chain.front().role;
  if (role == "AXButton") return "button";
  if (role == "AXTextField" || role == "AXSearchField" || role == "AXComboBox") return "text field";
  if (role == "AXTextArea") return "text area";
  if (role == "AXCheckBox") return "checkbox";
  if (role == "AXMenuItem") return "menu item";
  if (role == "AXRadioButton") return "radio button";
  return "inspected control";
}

// Without C0 and C1 control characters (U+0000..U+001F, U+007F..U+009F).
std::string without_controls(std::string_view text) {
  // The byte tests below need valid UTF-8, where C2 occurs only as the first byte of a pair and
  // later bytes are 80 or above, outside the one-byte control ranges.
  const std::string valid = core::decode_lossy(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 || b == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += valid[i];
  }
  return out;
}

std::string app_label(pid_t pid) {
  for (const auto& app : services().workspace->running()) {
    if (app.pid != pid) continue;
    // Controls are removed before the cut, so they do not use up the limit. A name that ends up
    // empty falls back to the pid, as does a process missing from the running list.
    std::string label(core::cut_scalars(without_controls(app.name), kAppLabelLimit));
    if (!label.empty()) return label;
    break;
  }
  return "App PID " + std::to_string(pid);
}

}  // namespace

// Anything but a string gives an empty one, which is why an empty role later means that no role
// could be read.
std::string cf_string(const AxValue& value) {
  if (!std::holds_alternative<std::string>(value)) return {};
  return std::string(core::cut_scalars(std::get<std::string>(value), kTextLimit));
}

std::string Ax::string(const AxRef& element, std::string_view attribute) {
  return cf_string(element->attribute(attribute));
}

Facts Ax::facts(const AxRef& element) {
  Facts f;
  f.role = string(element, "AXRole");
  f.subrole = string(element, "AXSubrole");
  f.title = string(element, "AXTitle");
  f.description = string(element, "AXDescription");
  const AxValue protected_content = element->attribute("AXProtectedContent");
  // Either sign is enough: the attribute being a true boolean, or "secure" within the role or
  // subrole, as in "AXSecureTextField". An attribute of another type counts as not protected.
  f.secure = (std::holds_alternative<bool>(protected_content) && std::get<bool>(protected_content)) ||
             contains_lower(f.role, "secure") || contains_lower(f.subrole, "secure");
  return f;
}

core::Result<pid_t> Ax::pid(const AxRef& element) {
  auto pid = element->pid();
  if (!pid || *pid <= 0) return core::fail(kCannotIdentifyApp);
  return *pid;
}

// Joins the null check and the timeout, so an element that comes out of here exists and has its
// time limit set.
core::Result<AxRef> Ax::owned(AxRef element) {
  if (!element) return core::fail(kElementUnavailable);
  element->set_timeout(kAxTimeout);
  return element;
}

// Both attributes must have the expected type, otherwise the result is null rather than a partial
// frame. Callers that read the numbers have to check for an object first.
core::Json frame(const AxRef& element) {
  const AxValue position = element->attribute("AXPosition");
  const AxValue size = element->attribute("AXSize");
  if (!std::holds_alternative<platform::Point>(position) || !std::holds_alternative<platform::AxSize>(size))
    return nullptr;
  const auto& p = std::get<platform::Point>(position);
  const auto& s = std::get<platform::AxSize>(size);
  return core::Json{{"x", p.x}, {"y", p.y}, {"width", s.width}, {"height", s.height}};
}

// The chain starts with the element itself and goes outward. The limit also ends a loop of parents
// that point at each other, and a null element gives an empty chain.
std::vector<Facts> ancestors(const AxRef& element) {
  std::vector<Facts> chain;
  AxRef current = element;
  while (current && chain.size() < kChainLimit) {
    chain.push_back(Ax::facts(current));
    current = element_of(current->attribute("AXParent"));
  }
  return chain;
}

core::Result<Frontmost> frontmost() {
  auto app = services().workspace->frontmost();
  if (!app) return core::fail(kFrontmostUnavailable);
  return Frontmost{app->pid, std::string(core::cut_scalars(app->name, kTextLimit))};
}

// True for this process and for a running application whose bundle ID is in kHostBundleIds. A pid
// that is not in the running list counts as host only if it is this program's own.
bool host_process(pid_t pid) {
  auto s = services();
  if (pid == s.workspace->own_pid()) return true;
  for (const auto& app : s.workspace->running())
    if (app.pid == pid)
      for (const char* id : kHostBundleIds)
        if (app.bundle_id == id) return true;
  return false;
}

core::Result<Focus> focus() {
  Focus f;
  f.pid = TRY(frontmost()).pid;
  f.app = TRY(Ax::owned(services().accessibility->application(f.pid)));
  f.window = element_of(f.app->attribute("AXFocusedWindow"));
  if (!f.window) return core::fail(kWindowUnavailable);
  auto system = TRY(system_wide());
  f.focused = element_of(system->attribute("AXFocusedUIElement"));
  if (!f.focused) return core::fail(kFocusedUnavailable);
  // The focused element comes from the system-wide object, not from the application, so it can
  // belong to another process, for example when the focus moves between the two reads.
  if (TRY(Ax::pid(f.focused)) != f.pid) return core::fail(kFocusMismatch);
  return f;
}

core::Result<Context> inspect(const AxAction& action) {
  Context c;
  const std::string& kind = action.kind;
  if (kind == "open_app") {
    // Launching and activating need neither a frontmost application nor its accessibility:
    // what there is of them is kept, so that revalidation still sees a change.
    auto front = services().workspace->frontmost();
    // Zero stands for no application in front. The elements then stay null, which the role check
    // and the frame below allow for.
    c.pid = front ? front->pid : 0;
    if (AxRef app = front ? services().accessibility->application(c.pid) : nullptr) {
      app->set_timeout(kAxTimeout);
      c.window = element_of(app->attribute("AXFocusedWindow"));
      if (!c.window) c.window = app;
      c.focused = element_of(app->attribute("AXFocusedUIElement"));
      if (!c.focused) c.focused = app;
      c.target = c.focused;
    }
  } else {
    auto f = TRY(focus());
    c.pid = f.pid;
    c.window = std::move(f.window);
    c.focused = std::move(f.focused);
    // A move is settled before the host check, so it is allowed with a host application in front,
    // while clicks, keys, drags and scrolls are refused there.
    if (kind == "move") {
      c.target = c.focused;
    } else {
      if (host_process(c.pid)) return core::fail(kHostForbidden);
      std::optional<platform::Point> at;
      // For a scroll the presence of x alone decides between the given point and the cursor, and a
      // missing y then counts as 0.
      if (kind == "click" || kind == "drag" || (kind == "scroll" && action.x)) {
        at = platform::Point{action.x.value_or(0), action.y.value_or(0)};
      } else if (kind == "scroll") {
        auto cursor = services().cursor->position();
        if (!cursor) return core::fail(cursor.error() == platform::CursorError::no_source ? kNoEventSource : kNoCursor);
        at = *cursor;
      }
      if (at) {
        c.target = TRY(hit(*at, kCannotHitTest));
        // Another application's window can lie over the point. The action is refused then instead
        // of reaching a program that is not in front.
        if (TRY(Ax::pid(c.target)) != c.pid) return core::fail(kOutsideFrontmost);
      } else {
        c.target = c.focused;
      }
    }
  }
  // The kind is tested first because open_app may have null elements, which Ax::facts would
  // dereference.
  if (kind != "open_app" && (Ax::facts(c.focused).role.empty() || Ax::facts(c.target).role.empty()))
    return core::fail(kNoRoles);
  c.target_chain = ancestors(c.target);
  // The order is target chain, focus chain, then destination chain, and same_context compares the
  // lists position by position. For typing, target and focus are one element, so its chain appears
  // twice.
  c.facts = c.target_chain;
  for (auto& f : ancestors(c.focused)) c.facts.push_back(std::move(f));
  if (kind == "drag") {
    // Unlike the target, the destination may belong to an application other than the one in front;
    // host processes are refused.
    c.destination = TRY(hit({action.to_x.value_or(0), action.to_y.value_or(0)}, kNoDragDestination));
    if (host_process(TRY(Ax::pid(c.destination)))) return core::fail(kDragIntoHost);
    if (Ax::facts(c.destination).role.empty()) return core::fail(kDragRoleUnavailable);
    for (auto& f : ancestors(c.destination)) c.facts.push_back(std::move(f));
    c.destination_frame = frame(c.destination);
  }
  c.frame = c.target ? frame(c.target) : core::Json(nullptr);
  return c;
}

// Compares everything exactly, titles and frames included, so a target that moved by one point
// counts as changed.
bool same_context(const Context& a, const Context& b) {
  return a.pid == b.pid && same(a.window, b.window) && same(a.focused, b.focused) && same(a.target, b.target) &&
         same(a.destination, b.destination) && a.facts == b.facts && a.frame == b.frame &&
         a.destination_frame == b.destination_frame;
}

core::Status revalidate(const AxAction& action, const Context& context, std::uint64_t started) {
  if (!trusted() || epoch() != started) return core::fail(kNotTrusted);
  auto fresh = TRY(inspect(action));
  bool holds;
  if (is_key_or_type(action)) {
    // Typing changes values and titles: compare who and what, not the texts.
    holds = fresh.pid == context.pid && same(fresh.window, context.window) && same(fresh.focused, context.focused) &&
            same(fresh.target, context.target) && !fresh.target_chain.empty() && !context.target_chain.empty() &&
            fresh.target_chain.front().role == context.target_chain.front().role &&
            fresh.target_chain.front().subrole == context.target_chain.front().subrole;
    // The looser comparison does not look at the security marks, so they are checked here: one
    // secure element in either chain ends the typing.
    for (const auto& f : fresh.facts) holds = holds && !secure(f);
  } else {
    holds = same_context(fresh, context);
  }
  if (!holds) return core::fail(kContextChanged);
  // Judged on the fresh facts, so a context that matches can still be refused. A successful
  // verdict is used for nothing more here.
  auto verdict = risk(action, fresh.facts);
  if (!verdict) return core::fail(verdict.error());
  return {};
}

std::string Context::summary(const AxAction& action, const std::string& reason) const {
  const std::string word = control_word(target_chain);
  std::string description;
  const std::string& kind = action.kind;
  if (kind == "key") {
    description = "press ";
    // Modifiers keep their given order and are lowercased, while the key stays as written: "Cmd",
    // "shift" and "K" on a button read "press cmd+shift+K in button".
    for (const auto& m : action.modifiers.value_or(std::vector<std::string>{})) description += core::to_lower(m) + "+";
    description += action.key.value_or(action.text.value_or("")) + " in " + word;
  } else if (kind == "type") {
    // The summary gives the length and leaves the text out. Scalars are counted, not bytes, so
    // "é😀" counts as 2.
    const std::size_t count = core::count_scalars(action.text.value_or(""));
    description = "type " + std::to_string(count) + " Unicode characters into " + word;
  } else if (kind == "click") {
    description = action.button.value_or("left") + "-click " + std::to_string(action.clicks.value_or(1)) +
                  " time(s) on " + word + " at (" + whole(action.x) + ", " + whole(action.y) + ")";
  } else if (kind == "drag") {
    description = "drag " + word + " from (" + whole(action.x) + ", " + whole(action.y) + ") to (" +
                  whole(action.to_x) + ", " + whole(action.to_y) + ")";
  } else if (kind == "scroll") {
    description = "scroll " + word + " by (" + whole(action.delta_x) + ", " + whole(action.delta_y) + ") pixels";
  } else {
    description = kind;
  }
  return app_label(pid) + ": " + description + ". " + reason + ".";
}

core::Json node(const AxRef& element, std::uint64_t depth, int& budget, bool inherited_secure, std::uint64_t started) {
  // A stop in the middle of the walk puts this marker in place of the remaining nodes, without
  // reading them or using up budget.
  if (!trusted() || epoch() != started) return core::Json{{"cancelled", true}};
  --budget;
  const Facts f = Ax::facts(element);
  // Passed down to the children, so everything below a secure element is redacted even if it
  // carries no mark itself.
  const bool is_secure = inherited_secure || secure(f);
  core::Json value = nullptr;
  if (is_secure) {
    value = kRedacted;
  } else {
    // Values of other types stay null, as do infinity and NaN, which JSON cannot represent.
    const AxValue v = element->attribute("AXValue");
    if (std::holds_alternative<std::string>(v))
      value = cf_string(v);
    else if (std::holds_alternative<double>(v) && std::isfinite(std::get<double>(v)))
      value = std::get<double>(v);
    else if (std::holds_alternative<bool>(v))
      value = std::get<bool>(v);
  }
  core::Json children = core::Json::array();
  bool truncated = false;
  // The test for depth above zero also guards the subtraction below, since depth is unsigned and
  // would wrap around.
  if (auto kids = element->children(kMaxChildren); kids && depth > 0 && kids->count > 0) {
    for (const auto& child : kids->first) {
      // The budget is shared by reference through the whole walk, so siblings and their
      // descendants draw on the same count. Testing it before each call keeps the total within the
      // starting number.
      if (budget <= 0) {
        truncated = true;
        break;
      }
      if (!child) continue;
      children.push_back(node(child, depth - 1, budget, is_secure, started));
    }
    // Also covers children beyond kMaxChildren and null ones: with a count of 5 and one null
    // child, four nodes come out and the list is marked truncated.
    truncated = truncated || children.size() < kids->count;
  } else if (kids && kids->count > 0) {
    truncated = true;
  }
  return core::Json{{"role", f.role},         {"subrole", f.subrole},   {"title", is_secure ? kRedacted : f.title},
                    {"value", value},         {"frame", frame(element)}, {"secure", is_secure},
                    {"children", std::move(children)}, {"truncated", truncated}};
}

core::Result<core::Json> tree(std::uint64_t depth, std::uint64_t started) {
  auto f = TRY(focus());
  auto front = TRY(frontmost());
  core::Json window_id = nullptr;
  const core::Json window_frame = frame(f.window);
  if (window_frame.is_object()) {
    if (auto windows = services().windows->on_screen()) {
      for (const auto& w : *windows) {
        // The window's ID is found by owner and position: all four bounds must lie within the
        // tolerance of the accessibility frame, and the first match wins. Without one the ID stays
        // null and the tree is still returned.
        if (w.owner != std::int64_t{f.pid} || !w.bounds) continue;
        const auto& b = *w.bounds;
        if (std::abs(b.x - window_frame["x"].get<double>()) < kWindowMatchTolerance &&
            std::abs(b.y - window_frame["y"].get<double>()) < kWindowMatchTolerance &&
            std::abs(b.width - window_frame["width"].get<double>()) < kWindowMatchTolerance &&
            std::abs(b.height - window_frame["height"].get<double>()) < kWindowMatchTolerance) {
          window_id = w.id;
          break;
        }
      }
    }
  }
  int budget = kNodeBudget;
  return core::Json{{"pid", f.pid},
                    {"app", front.name},
                    {"role", Ax::string(f.app, "AXRole")},
                    {"windowId", window_id},
                    {"window", node(f.window, depth, budget, false, started)},
                    {"depth", depth},
                    {"nodeLimit", kNodeBudget}};
}

}  // namespace computer_use::mac
