/*
 * Presents the platform's accessibility, workspace, launcher, screen and input services as the
 * helper's guest desktop. DesktopGuests hands out root elements, and each DesktopElement wraps the
 * elements reached from it, passing on the shared services and its time-out. The kind given at
 * wrapping decides which roles, children and attributes are reshaped: an application gains a
 * window list and a menu bar, and a bar's children become menu-bar items with a menu below them.
 * Raising, fronting and unminimising all end in activating the owning process. A missing service
 * gives an empty answer or an error code.
 */
#include "helpers/mirelo/desktop/guests.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"

namespace mirelo::desktop {
namespace {

using platform::AxRef;

// How an element reads, by where it was found.
enum class Kind {
  plain,
  application,
  menuBar,      // its children are menu-bar items
  menuBarItem,  // role AXMenuBarItem; its child is its menu
  madeMenu,     // made here over the items listed directly below a menu-bar item
};

// Held by shared pointer from DesktopGuests and from each element, so an element can outlive the
// desktop object that made it.
struct Shared {
  DesktopServices services;
};

class DesktopElement final : public Element {
 public:
  DesktopElement(std::shared_ptr<const Shared> shared, AxRef ax, Kind kind, std::optional<double> timeout)
      : shared_(std::move(shared)), ax_(std::move(ax)), kind_(kind), timeout_(timeout) {}

  // A made menu has no platform element of its own: ax_ is its bar item's, so passing other names
  // through would return the bar item's values. It answers only its role.
  AttributeValue attribute(std::string_view name) override {
    if (kind_ == Kind::madeMenu) return name == "AXRole" ? AttributeValue(std::string("AXMenu")) : std::monostate{};
    if (kind_ == Kind::menuBarItem && name == "AXRole") return std::string("AXMenuBarItem");
    if (kind_ == Kind::application) {
      if (name == "AXWindows") return windows();
      // The platform element is not asked for a menu bar; it is searched for on each call, and not
      // finding one reads as no value.
      if (name == "AXMenuBar") {
        if (ElementRef bar = menuBar()) return bar;
        return std::monostate{};
      }
    }
    return convert(ax_->attribute(name));
  }

  // Children get their kind from their parent's kind, which is how a bar found by menuBar turns
  // the elements below it into bar items and menus.
  ElementList children() override {
    if (kind_ == Kind::madeMenu) return wrapAll(rawChildren(), Kind::plain);
    if (kind_ == Kind::menuBar) return wrapAll(rawChildren(), Kind::menuBarItem);
    if (kind_ == Kind::menuBarItem) {
      std::vector<AxRef> kids = rawChildren();
      // A single AXMenu child already is the item's menu. In the other non-empty cases, such as
      // New Chat and Quit directly below File, a made menu over the same platform element lists
      // them one level further down.
      if (kids.size() == 1 && roleOf(kids.front()) == "AXMenu") return {wrap(kids.front(), Kind::plain)};
      if (kids.empty()) return {};
      return {std::make_shared<DesktopElement>(shared_, ax_, Kind::madeMenu, timeout_)};
    }
    return wrapAll(rawChildren(), Kind::plain);
  }

  std::optional<std::int32_t> pid() override {
    auto pid = ax_->pid();
    if (!pid) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
  }

  bool sameAs(const Element& other) const override {
    const auto* o = dynamic_cast<const DesktopElement*>(&other);
    // A made menu and its bar item share one platform element, so that alone would call them
    // equal. Differences between the other kinds are ignored.
    return o && (o->kind_ == Kind::madeMenu) == (kind_ == Kind::madeMenu) && ax_->same_as(*o->ax_);
  }

  int perform(std::string_view action) override {
    if (kind_ == Kind::madeMenu) return kAXNoSuchAction;
    // Raising goes to the launcher and brings the whole application forward; it needs no actions
    // service.
    if (action == "AXRaise") return activateOwner();
    const auto& actions = shared_->services.actions;
    if (!actions) return kAXUnreachable;
    // The result is passed on as a number, so AxActionResult's values must agree with the kAX
    // codes callers compare with.
    return static_cast<int>(actions->perform(*ax_, action));
  }

  // The call itself succeeds even for unknown attributes; the answer is in settable. AXFrontmost
  // counts only on the application element.
  int isSettable(std::string_view attribute, bool& settable) override {
    settable = kind_ != Kind::madeMenu &&
               ((attribute == "AXFrontmost" && kind_ == Kind::application) || attribute == "AXMinimized");
    return kAXSuccess;
  }

  int setBool(std::string_view attribute, bool value) override {
    bool settable = false;
    isSettable(attribute, settable);
    if (!settable) return kAXNoSuchAction;
    // Bringing forward is all this desktop does: nothing is sent back or minimised.
    if (attribute == "AXFrontmost" ? !value : value) return kAXRefused;
    return activateOwner();
  }

  void setTimeout(double seconds) override {
    // NaN, infinite and negative values leave the earlier time-out in place.
    if (!std::isfinite(seconds) || seconds < 0) return;
    // Elements wrapped from this one later inherit the value; those already handed out keep
    // theirs.
    timeout_ = seconds;
    ax_->set_timeout(milliseconds(seconds));
  }

  std::pair<int, ElementRef> elementAt(Point point) override {
    auto hit = ax_->element_at({point.x, point.y});
    if (!hit) return {kAXUnreachable, nullptr};
    // A hit test that worked but found nothing is a success with a null element, unlike a failed
    // one.
    return {kAXSuccess, *hit ? wrap(*hit, Kind::plain) : nullptr};
  }

 private:
  static std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
  }

  ElementRef wrap(const AxRef& ax, Kind kind) const {
    if (!ax) return nullptr;
    // Platform elements may be shared between wrappers and carry another time-out, so it is set
    // again at each wrapping.
    if (timeout_) ax->set_timeout(milliseconds(*timeout_));
    return std::make_shared<DesktopElement>(shared_, ax, kind, timeout_);
  }

  ElementList wrapAll(const std::vector<AxRef>& raw, Kind kind) const {
    ElementList out;
    out.reserve(raw.size());
    for (const auto& ax : raw) out.push_back(wrap(ax, kind));
    return out;
  }

  std::vector<AxRef> rawChildren() const { return childrenOf(ax_); }

  // A failed read gives an empty list, the same as an element without children, and null entries
  // are dropped. The limit on children applies here, so it also bounds the menu-bar search.
  std::vector<AxRef> childrenOf(const AxRef& ax) const {
    auto listed = ax->children(shared_->services.maxChildren);
    if (!listed) return {};
    std::vector<AxRef> out;
    for (auto& child : listed->first)
      if (child) out.push_back(std::move(child));
    return out;
  }

  std::string roleOf(const AxRef& ax) const {
    // The role is read before the element is wrapped, so the time-out has to be set here as well.
    // A value that is not text reads as an empty role.
    if (timeout_) ax->set_timeout(milliseconds(*timeout_));
    auto value = ax->attribute("AXRole");
    auto* text = std::get_if<std::string>(&value);
    return text ? *text : std::string();
  }

  AttributeValue convert(platform::AxValue value) const {
    struct Visit {
      const DesktopElement& self;
      AttributeValue operator()(std::monostate) const { return std::monostate{}; }
      AttributeValue operator()(std::string& text) const {
        // Text from other applications can be of any length, so it is cut to the configured number
        // of characters.
        return std::string(core::cut_scalars(text, self.shared_->services.maxTextCharacters));
      }
      AttributeValue operator()(double number) const { return number; }
      AttributeValue operator()(bool flag) const { return flag; }
      AttributeValue operator()(const platform::Point& p) const { return Point{p.x, p.y}; }
      AttributeValue operator()(const platform::AxSize& s) const { return Size{s.width, s.height}; }
      AttributeValue operator()(const AxRef& ax) const {
        if (!ax) return std::monostate{};
        return self.wrap(ax, Kind::plain);
      }
      AttributeValue operator()(const platform::AxOther&) const { return OtherValue{}; }
    };
    return std::visit(Visit{*this}, value);
  }

  ElementList windows() const {
    ElementList out;
    for (const auto& child : rawChildren())
      if (roleOf(child) == "AXWindow") out.push_back(wrap(child, Kind::plain));
    return out;
  }

  // Breadth first below the focused window, within a budget of elements.
  ElementRef menuBar() const {
    auto focused = ax_->attribute("AXFocusedWindow");
    auto* window = std::get_if<AxRef>(&focused);
    if (!window || !*window) return nullptr;
    std::deque<AxRef> queue{*window};
    // The budget counts elements taken from the queue, the focused window included, so with 256 at
    // most 255 below it are examined. Going level by level finds a shallow bar before the budget
    // is spent on deep content.
    for (std::size_t budget = shared_->services.menuBarSearch; !queue.empty() && budget > 0; --budget) {
      AxRef current = std::move(queue.front());
      queue.pop_front();
      if (current != *window && roleOf(current) == "AXMenuBar") return wrap(current, Kind::menuBar);
      for (auto& child : childrenOf(current)) queue.push_back(std::move(child));
    }
    return nullptr;
  }

  int activateOwner() {
    const auto& launcher = shared_->services.launcher;
    const auto owner = ax_->pid();
    // Without a launcher or a known process there is nothing to ask, hence unreachable; refused
    // means the launcher was asked and declined.
    if (!launcher || !owner) return kAXUnreachable;
    return launcher->activate(*owner) ? kAXSuccess : kAXRefused;
  }

  std::shared_ptr<const Shared> shared_;
  AxRef ax_;
  Kind kind_;
  std::optional<double> timeout_;
};

platform::MouseEvent platformEvent(const MouseEvent& event) {
  // leftMouseDown becomes 1 and any other type becomes 2; the button is left in both cases.
  return {.type = event.type == MouseEventType::leftMouseDown ? 1 : 2,
          .button = platform::MouseButton::left,
          .click_state = event.clickState,
          .at = {event.at.x, event.at.y}};
}

class DesktopGuests final : public GuestDesktop {
 public:
  explicit DesktopGuests(DesktopServices services) : shared_(std::make_shared<Shared>(Shared{std::move(services)})) {}

  ElementRef application(std::int32_t pid) override {
    if (!s().accessibility) return nullptr;
    AxRef app = s().accessibility->application(pid);
    if (!app) return nullptr;
    // Each call makes a new root without a time-out, so one set on an earlier root does not carry
    // over.
    return std::make_shared<DesktopElement>(shared_, std::move(app), Kind::application, std::nullopt);
  }

  ElementRef systemWide() override {
    if (!s().accessibility) return nullptr;
    AxRef system = s().accessibility->system_wide();
    if (!system) return nullptr;
    return std::make_shared<DesktopElement>(shared_, std::move(system), Kind::plain, std::nullopt);
  }

  std::vector<RunningApp> runningApps() override {
    std::vector<RunningApp> apps;
    if (!s().workspace) return apps;
    for (const auto& app : s().workspace->running()) apps.push_back(runningOf(app));
    return apps;
  }

  std::optional<RunningApp> frontmost() override {
    if (!s().workspace) return std::nullopt;
    auto front = s().workspace->frontmost();
    if (!front) return std::nullopt;
    return runningOf(*front);
  }

  bool activate(std::int32_t pid) override { return s().launcher && s().launcher->activate(pid); }

  // Answers -1 when no function was supplied.
  std::int32_t parentPID() override { return s().parentPID ? s().parentPID() : -1; }

  std::vector<Frame> displays() override {
    std::vector<Frame> out;
    if (!s().screens) return out;
    for (const auto& d : s().screens->displays()) out.push_back({d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height});
    return out;
  }

  // Checks the same converted event that post would send, so the two agree on its form.
  bool canMake(const MouseEvent& event) override { return s().input && s().input->check(platformEvent(event)).has_value(); }

  bool post(const MouseEvent& event) override { return s().input && s().input->post(platformEvent(event)).has_value(); }

 private:
  const DesktopServices& s() const { return shared_->services; }
  std::shared_ptr<const Shared> shared_;
};

}  // namespace

RunningApp runningOf(const platform::RunningApp& app) {
  return {static_cast<std::int32_t>(app.pid), app.bundle_id, app.name, {}};
}

std::shared_ptr<GuestDesktop> desktopGuests(DesktopServices services) {
  return std::make_shared<DesktopGuests>(std::move(services));
}

}  // namespace mirelo::desktop
