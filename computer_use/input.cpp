/*
 * Carries out an action as key, mouse and scroll events or as the launch and activation of an app,
 * and keeps a record of what is held down. execute checks the target and picks a helper by kind;
 * the helpers post through under_input, which takes one lock and refuses once trust is gone or the
 * epoch differs from the one the action started with. A press enters the record before it is
 * posted and leaves it after its release is posted, so release_inputs can let go of what an
 * interrupted action left down. Trust is granted and withdrawn under the same lock.
 */
#include "computer_use/input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "computer_use/risk.h"
#include "computer_use/settings.h"
#include "computer_use/state.h"
#include "core/poison_mutex.h"
#include "core/text.h"

namespace computer_use::mac {
namespace {

using platform::InputError;
using platform::InputEvent;
using platform::KeyEvent;
using platform::MouseButton;
using platform::MouseEvent;
using platform::Point;
using platform::ScrollEvent;

// New input goes through lock(), which can fail and then refuses the step. Releasing inputs and
// withdrawing trust use lock_ignoring_poison(), since they have to work after such a failure too.
core::PoisonMutex<HeldInput>& input_record() {
  static auto* record = new core::PoisonMutex<HeldInput>();  // lives as long as the process
  return *record;
}

struct KeyName {
  std::string_view name;
  std::uint16_t code;
};

// Names are in lower case because key_code lowers its argument before comparing. Several names may
// share a code, as "return" and "enter" do.
constexpr KeyName kKeys[] = {
    {"a", 0},        {"s", 1},          {"d", 2},           {"f", 3},          {"h", 4},         {"g", 5},
    {"z", 6},        {"x", 7},          {"c", 8},           {"v", 9},          {"b", 11},        {"q", 12},
    {"w", 13},       {"e", 14},         {"r", 15},          {"y", 16},         {"t", 17},        {"1", 18},
    {"2", 19},       {"3", 20},         {"4", 21},          {"6", 22},         {"5", 23},        {"=", 24},
    {"9", 25},       {"7", 26},         {"-", 27},          {"8", 28},         {"0", 29},        {"]", 30},
    {"o", 31},       {"u", 32},         {"[", 33},          {"i", 34},         {"p", 35},        {"l", 37},
    {"j", 38},       {"'", 39},         {"k", 40},          {";", 41},         {"\\", 42},       {",", 43},
    {"/", 44},       {"n", 45},         {"m", 46},          {".", 47},         {"`", 50},        {"return", 36},
    {"enter", 36},   {"tab", 48},       {"space", 49},      {"delete", 51},    {"backspace", 51}, {"escape", 53},
    {"esc", 53},     {"f5", 96},        {"f6", 97},         {"f7", 98},        {"f3", 99},       {"f8", 100},
    {"f9", 101},     {"f11", 103},      {"f10", 109},       {"f12", 111},      {"home", 115},    {"pageup", 116},
    {"forwarddelete", 117}, {"f4", 118}, {"end", 119},      {"f2", 120},       {"pagedown", 121}, {"f1", 122},
    {"left", 123},   {"arrowleft", 123}, {"right", 124},    {"arrowright", 124}, {"down", 125},  {"arrowdown", 125},
    {"up", 126},     {"arrowup", 126},
};

// The record keeps key codes without flags; release_inputs uses this to work the flags out again.
// The codes must agree with those in modifier().
std::uint64_t flag_of(std::uint16_t code) {
  switch (code) {
    case 55: return kCommandFlag;
    case 56: return kShiftFlag;
    case 58: return kAlternateFlag;
    case 59: return kControlFlag;
    default: return 0;  // caps lock counts as a modifier without a flag
  }
}

const char* make_error(const InputEvent& event, InputError error) {
  if (error == InputError::no_source) return kNoEventSource;
  if (std::holds_alternative<KeyEvent>(event)) return kNoKeyboardEvent;
  if (std::holds_alternative<MouseEvent>(event)) return kNoMouseEvent;
  return kNoScrollEvent;
}

// Only checks that the event can be made; nothing is posted, so a failure here leaves nothing to
// undo.
core::Status build(platform::SyntheticInput& input, const InputEvent& event) {
  if (auto made = input.check(event); !made) return core::fail(make_error(event, made.error()));
  return {};
}

core::Status send(platform::SyntheticInput& input, const InputEvent& event) {
  if (auto sent = input.post(event); !sent) return core::fail(make_error(event, sent.error()));
  return {};
}

// Trust alone is not enough: it may have been withdrawn and granted again since the action began,
// and then only the epoch tells that the action is an old one.
bool stopped(std::uint64_t started) { return !trusted() || epoch() != started; }

// Takes INPUT and checks trust and the epoch; `step` then builds and posts under it.
core::Status under_input(std::uint64_t started, const std::function<core::Status(HeldInput&)>& step) {
  // The check follows the lock because a stop may have happened during the wait for it. A running
  // step holds up withdraw_under_input_lock and release_inputs, so pauses belong outside the step.
  auto guard = input_record().lock();
  if (!guard) return core::fail(kInputLockFailed);
  if (stopped(started)) return core::fail(kNotTrusted);
  return step(**guard);
}

// One event: built, the epoch checked, the record updated by `before` and `after` around the post.
core::Status post_one(std::uint64_t started, const InputEvent& event,
                      const std::function<void(HeldInput&)>& before = {},
                      const std::function<void(HeldInput&)>& after = {}) {
  auto input = services().input;
  return under_input(started, [&](HeldInput& held) -> core::Status {
    TRY(build(*input, event));
    TRY(check_epoch(started));
    // A press is recorded before the post, so that it is still released if the post reports an
    // error.
    if (before) before(held);
    TRY(send(*input, event));
    // Reached only when the post succeeded; a release that failed stays in the record for
    // release_inputs.
    if (after) after(held);
    return {};
  });
}

// Removes the latest equal entry only. A reverse iterator's base() points one element further on,
// hence the std::next before it.
void drop_last(std::vector<HeldKey>& keys, const HeldKey& key) {
  if (auto it = std::find(keys.rbegin(), keys.rend(), key); it != keys.rend()) keys.erase(std::next(it).base());
}

// Two missing elements count as the same, one missing does not.
bool same_element(const platform::AxRef& a, const platform::AxRef& b) {
  if (!a || !b) return !a && !b;
  return a->same_as(*b);
}

// The whole sequence is built first, so an unknown key or modifier fails before anything is
// pressed. Command, shift and "a" give down 55, 56, 0 and then up 0, 56, 55.
core::Status key_action(const AxAction& action, const Context& context, std::uint64_t started) {
  std::vector<KeyEvent> events;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> pressed;
  std::uint64_t flags = 0;
  for (const auto& name : action.modifiers.value_or(std::vector<std::string>{})) {
    auto mod = modifier(name);
    if (!mod) return core::fail(kUnsupportedKey);
    // "cmd" and "command" are both 55; the second is dropped, or the key would be pressed twice.
    if (std::ranges::any_of(pressed, [&](const auto& p) { return p.first == mod->first; })) continue;
    flags |= mod->second;
    pressed.push_back(*mod);
    events.push_back({.code = mod->first, .down = true, .flags = flags});
  }
  if (!action.key) return core::fail(kKeyRequired);
  const auto code = TRY(key_code(*action.key));
  events.push_back({.code = code, .down = true, .flags = flags});
  events.push_back({.code = code, .down = false, .flags = flags});
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    // The flag goes before the event is stored, so a modifier's release carries only the modifiers
    // still down.
    flags &= ~it->second;
    events.push_back({.code = it->first, .down = false, .flags = flags});
  }
  for (const auto& event : events) {
    if (event.down) {
      // Only presses depend on the target being unchanged. A release goes out even if the focus
      // has moved, as long as the session has not been stopped.
      TRY(revalidate(action, context, started));
      TRY(post_one(started, event, [&](HeldInput& h) { h.keys.push_back({event.code}); }));
    } else {
      TRY(post_one(started, event, {}, [&](HeldInput& h) { drop_last(h.keys, {event.code}); }));
    }
  }
  return {};
}

// Sends one character at a time and checks the target before each, so a change of focus halfway
// keeps the rest of the text from going elsewhere.
core::Status type_action(const AxAction& action, const Context& context, std::uint64_t started) {
  const std::string text = action.text.value_or("");
  const auto timing_now = timing();
  auto input = services().input;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string ch(core::cut_scalars(rest, 1));
    // An empty cut would not shorten the rest, and the loop would not end.
    if (ch.empty()) break;
    rest.remove_prefix(ch.size());
    TRY(revalidate(action, context, started));
    // Press and release share one hold of the lock, so a stop that waits for it cannot fall
    // between them. Both are built before the press is recorded.
    TRY(under_input(started, [&](HeldInput& held) -> core::Status {
      const KeyEvent down{.code = 0, .down = true, .flags = 0, .text = ch};
      const KeyEvent up{.code = 0, .down = false, .flags = 0, .text = ch};
      TRY(build(*input, down));
      TRY(build(*input, up));
      held.keys.push_back({.code = 0, .text = ch});
      TRY(check_epoch(started));
      TRY(send(*input, down));
      TRY(send(*input, up));
      // Skipped when either post fails, which leaves the key for release_inputs.
      held.keys.clear();
      return {};
    }));
    timing_now->pause(timing_now->typed_pause);
  }
  return {};
}

core::Status move_action(const AxAction& action, std::uint64_t started) {
  return post_one(started, MouseEvent{.type = kMouseMoved, .button = MouseButton::left, .click_state = 0,
                                      .at = {*action.x, *action.y}});
}

// Drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2, and limits the rest to 32
// bits, since casting a larger double is undefined. The negated comparisons also catch NaN, which
// gives the minimum.
std::int32_t wheel_delta(double delta) {
  const double whole = std::trunc(delta);
  if (!(whole > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (!(whole < std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(whole);
}

core::Status scroll_action(const AxAction& action, std::uint64_t started) {
  auto input = services().input;
  return under_input(started, [&](HeldInput&) -> core::Status {
    TRY(check_epoch(started));
    ScrollEvent scroll{.vertical = wheel_delta(action.delta_y.value_or(0)),
                       .horizontal = wheel_delta(action.delta_x.value_or(0))};
    // The scroll is checked before the pointer is moved, so one that cannot be made leaves the
    // pointer where it was.
    TRY(build(*input, scroll));
    if (action.x && action.y) {
      const MouseEvent move{.type = kMouseMoved, .button = MouseButton::left, .click_state = 0,
                            .at = {*action.x, *action.y}};
      TRY(build(*input, move));
      TRY(send(*input, move));
      scroll.at = move.at;
    }
    // A stop noticed here leaves the pointer moved but nothing scrolled.
    TRY(check_epoch(started));
    return send(*input, scroll);
  });
}

// Click n is posted with click_state n, so a double click is down 1, up 1, down 2, up 2. A drag is
// one press, a row of moves and one release. Errors after the press return at once and leave the
// button in the record. The action must carry x and y, and for a drag to_x and to_y.
core::Status click_or_drag(const AxAction& action, const Context& context, std::uint64_t started) {
  const bool drag = action.kind == "drag";
  const bool right = action.button == "right";
  const MouseButton button = right ? MouseButton::right : MouseButton::left;
  const int clicks = drag ? 1 : action.clicks.value_or(1);
  const Point press{*action.x, *action.y};
  const auto t = timing();
  for (int n = 1; n <= clicks; ++n) {
    if (stopped(started)) return core::fail(kNotTrusted);
    if (n == 1) {
      TRY(revalidate(action, context, started));
    } else {
      // Later clicks compare a fresh inspection with the first context field by field instead of
      // calling revalidate.
      auto again = TRY(inspect(action));
      // The first click may move the focus; the element clicked must not change.
      if (again.pid != context.pid || !same_element(again.window, context.window) ||
          !same_element(again.target, context.target) || again.target_chain != context.target_chain ||
          again.frame != context.frame)
        return core::fail(kTargetChanged);
    }
    TRY(post_one(started, MouseEvent{.type = right ? kRightDown : kLeftDown, .button = button, .click_state = n, .at = press},
                 [&](HeldInput& h) { h.button = HeldButton{button, press}; }));
    if (drag) {
      const double to_x = *action.to_x, to_y = *action.to_y;
      for (int s = 1; s <= t->drag_steps; ++s) {
        if (stopped(started)) return core::fail(kNotTrusted);
        // Checked before each move, so the drag does not carry on over another program that has
        // come to the front.
        if (TRY(frontmost()).pid != context.pid) return core::fail(kFocusChangedDragging);
        if (context.destination) {
          const auto facts = Ax::facts(context.destination);
          if (facts.role.empty() || secure(facts) || frame(context.destination) != context.destination_frame)
            return core::fail(kDestinationChanged);
        }
        // The last step takes the target itself, free of rounding. From 100 to 200 in 4 steps
        // gives 125, 150, 175 and 200.
        const Point at = s == t->drag_steps ? Point{to_x, to_y}
                                             : Point{press.x + (to_x - press.x) * s / t->drag_steps,
                                                     press.y + (to_y - press.y) * s / t->drag_steps};
        TRY(post_one(started, MouseEvent{.type = right ? kRightDragged : kLeftDragged, .button = button, .click_state = 1, .at = at},
                     [&](HeldInput& h) {
                       // The record follows the pointer, so a release after an interruption
                       // happens where the drag had got to, not where it began.
                       if (h.button) h.button->at = at;
                     }));
        t->pause(t->drag_step_pause);
      }
    }
    auto input = services().input;
    TRY(under_input(started, [&](HeldInput& held) -> core::Status {
      const Point at = held.button ? held.button->at : press;
      const MouseEvent up{.type = right ? kRightUp : kLeftUp, .button = button, .click_state = n, .at = at};
      TRY(build(*input, up));
      TRY(check_epoch(started));
      TRY(send(*input, up));
      held.button.reset();
      return {};
    }));
    // The gap separates clicks only; none follows the last.
    if (n < clicks) t->pause(t->double_click_gap);
  }
  return {};
}

// Prefers a running app to a launch. The full list is searched by id before names are tried, so an
// id match wins over a name match earlier in the list.
core::Status open_app(const AxAction& action, std::uint64_t started) {
  const std::string target = action.target.value_or("");
  auto s = services();
  const auto apps = s.workspace->running();
  auto match = std::ranges::find_if(apps, [&](const auto& app) { return app.bundle_id == target; });
  if (match == apps.end()) match = std::ranges::find_if(apps, [&](const auto& app) { return app.name == target; });
  if (match != apps.end()) return activate_pid(match->pid, started);

  // Paths and URLs are refused before the launcher sees them.
  if (target.find_first_of("/:") != std::string::npos) return core::fail(kNotAnAppName);
  auto location = s.launcher->find_by_id(target);
  if (!location) location = s.launcher->find_by_name(target);
  if (!location) return core::fail(kNotInstalled);

  // The report: set once by the launcher's callback; the callback's copy going away unset
  // means no report can come any more.
  struct Report {
    std::mutex mutex;
    std::optional<core::Result<pid_t>> value;
  };
  // Shared with the callback, so a report that arrives after this function has given up still has
  // somewhere to go.
  auto report = std::make_shared<Report>();
  TRY(dispatch(started, [&]() -> core::Status {
    auto done = [report](core::Result<pid_t> pid) {
      std::lock_guard lock(report->mutex);
      // The first report counts, and whatever error it carries becomes kLaunchFailed.
      if (!report->value) report->value = pid ? std::move(pid) : core::Result<pid_t>(core::fail(kLaunchFailed));
    };
    if (!s.launcher->launch(*location, std::move(done))) return core::fail(kLaunchFailed);
    return {};
  }));
  const auto t = timing();
  const auto begun = t->clock();
  pid_t pid = 0;
  for (;;) {
    // The wait runs without the input lock, so a stop can take effect meanwhile and is noticed
    // here on the next round.
    TRY(check_epoch(started));
    {
      std::lock_guard lock(report->mutex);
      if (report->value) {
        pid = TRY(*report->value);
        break;
      }
    }
    if (report.use_count() == 1 ||
        std::chrono::duration_cast<std::chrono::seconds>(t->clock() - begun) >= t->launch_wait)
      return core::fail(kLaunchTimedOut);
    t->pause(t->poll);
  }
  // A launched app need not be in front yet; success still depends on activate_pid seeing it
  // there.
  return activate_pid(pid, started);
}

}  // namespace

// Returns a copy, which does not follow later changes.
HeldInput held() { return *input_record().lock_ignoring_poison(); }

core::Result<std::uint16_t> key_code(std::string_view name) {
  const std::string lowered = core::to_lower(name);
  for (const auto& key : kKeys)
    if (key.name == lowered) return key.code;
  // Names are tried first, so "5" is the key named 5, code 23, while "+5" and "05" are the raw
  // code 5.
  std::string_view digits = lowered;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return core::fail(kUnsupportedKey);
  std::uint16_t code = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // 70000 does not fit 16 bits and ends here as an unsupported key; 200 fits and gets the error
  // for key codes below.
  if (error != std::errc() || end != digits.data() + digits.size()) return core::fail(kUnsupportedKey);
  if (code >= 127) return core::fail(kUnsupportedKeyCode);
  return code;
}

std::optional<std::pair<std::uint16_t, std::uint64_t>> modifier(std::string_view name) {
  const std::string lowered = core::to_lower(name);
  if (lowered == "cmd" || lowered == "command") return std::pair{std::uint16_t{55}, kCommandFlag};
  if (lowered == "shift") return std::pair{std::uint16_t{56}, kShiftFlag};
  if (lowered == "alt" || lowered == "option") return std::pair{std::uint16_t{58}, kAlternateFlag};
  if (lowered == "ctrl" || lowered == "control") return std::pair{std::uint16_t{59}, kControlFlag};
  return std::nullopt;
}

// The target is checked here for every kind. Keys, typing and clicks check it again as they go,
// while move and scroll rely on this check and the epoch.
core::Status execute(const AxAction& action, const Context& context, std::uint64_t started) {
  TRY(revalidate(action, context, started));
  if (action.kind == "key") return key_action(action, context, started);
  if (action.kind == "type") return type_action(action, context, started);
  if (action.kind == "move") return move_action(action, started);
  if (action.kind == "scroll") return scroll_action(action, started);
  if (action.kind == "click" || action.kind == "drag") return click_or_drag(action, context, started);
  if (action.kind == "open_app") return open_app(action, started);
  return core::fail(kUnsupportedAction);
}

// For work that must not overlap with a stop or other input but leaves the record of held inputs
// alone, such as a launch.
core::Status dispatch(std::uint64_t started, const std::function<core::Status()>& op) {
  return under_input(started, [&](HeldInput&) { return op(); });
}

core::Status activate_pid(pid_t pid, std::uint64_t started) {
  auto s = services();
  TRY(under_input(started, [&](HeldInput&) -> core::Status {
    // The list is read again under the lock, because the process may have ended since the caller
    // found it.
    const auto apps = s.workspace->running();
    if (std::ranges::none_of(apps, [&](const auto& app) { return app.pid == pid; }))
      return core::fail(kNoLongerRunning);
    if (!s.launcher->activate(pid)) return core::fail(kActivationFailed);
    return {};
  }));
  const auto t = timing();
  const auto begun = t->clock();
  // The front window is looked at before the clock, so even a very short wait gets one look.
  // Leaving the loop means the session was stopped.
  while (!stopped(started)) {
    // No window in front yet (none had the focus before) is not a failure: it is not the target.
    if (auto front = s.workspace->frontmost(); front && front->pid == pid) return {};
    if (t->clock() - begun > t->activate_wait) return core::fail(kNotFrontmost);
    t->pause(t->poll);
  }
  return core::fail(kNotTrusted);
}

// Asks for neither trust nor epoch, because it has to work after a stop. Failed posts are ignored
// so that the remaining inputs are still released.
void release_inputs() {
  auto input = services().input;
  {
    auto guard = input_record().lock_ignoring_poison();
    HeldInput& held = *guard;
    if (held.button) {
      // Emptying the record as it is read keeps a second call from releasing the same button
      // again.
      const auto button = *std::exchange(held.button, std::nullopt);
      const bool right = button.button == MouseButton::right;
      (void)input->post(MouseEvent{.type = right ? kRightUp : kLeftUp, .button = button.button, .click_state = 1,
                                   .at = button.at});
    }
    // With 55, 56 and 0 held, 0 is released with both flags, then 56 with command only, then 55
    // with none.
    std::uint64_t flags = 0;
    for (const auto& key : held.keys) flags |= flag_of(key.code);
    const auto keys = std::exchange(held.keys, {});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      flags &= ~flag_of(it->code);
      (void)input->post(KeyEvent{.code = it->code, .down = false, .flags = flags, .text = it->text});
    }
    // Runs even when nothing was held.
    input->restore();
  }
}

// When this program itself is in front, the target is brought forward again; any third program in
// front refuses the action.
core::Status prepare_confirm(const Context& context, std::uint64_t started) {
  if (stopped(started)) return core::fail(kNotTrusted);
  const auto front = TRY(frontmost());
  if (front.pid == context.pid) return {};
  if (front.pid == services().workspace->own_pid()) return activate_pid(context.pid, started);
  return core::fail(kFocusStolen);
}

// Comparing the epoch under the lock refuses a grant that was asked for before a stop.
core::Status grant_trust(std::uint64_t request_epoch) {
  auto guard = input_record().lock();
  if (!guard) return core::fail(kInputLockFailed);
  if (epoch() != request_epoch) return core::fail(kCancelledByStop);
  detail::store_trusted(true);
  return {};
}

// Waits for a running step to end; steps that take the lock afterwards find trust gone.
void withdraw_under_input_lock() {
  auto guard = input_record().lock_ignoring_poison();
  detail::store_trusted(false);
}

// Screen capture is either requested or only queried, as the caller chooses; accessibility is only
// queried.
Permissions permissions(bool /*prompt_accessibility*/, bool request_screen_capture) {
  auto p = services().permissions;
  return {.accessibility = p->accessibility_trusted(),
          .screen_capture = request_screen_capture ? p->request_screen_capture() : p->screen_capture_allowed()};
}

// Accepts exactly two pane names; another name gives the same error as a page that fails to open.
core::Status open_settings(std::string_view pane) {
  platform::SettingsPane page;
  if (pane == "Privacy_Accessibility")
    page = platform::SettingsPane::accessibility;
  else if (pane == "Privacy_ScreenCapture")
    page = platform::SettingsPane::screen_recording;
  else
    return core::fail(kCannotOpenSettings);
  if (!services().settings_panes->open(page)) return core::fail(kCannotOpenSettings);
  return {};
}

}  // namespace computer_use::mac
