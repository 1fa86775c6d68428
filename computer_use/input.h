#pragma once
// The hand of computer use: one approved action turned into synthetic input, or into launching
// and activating an application; the lock around all synthetic input and the record of what it
// holds down; the grant of trust under that lock; the two permissions and their settings.
//
// INPUT is held for one event (or one typed down/up pair), never across a pause or a wait, so
// a stop waits at most for the event in flight. Before each event it checks trust and the epoch.
// Lock order: INPUT is a leaf; the stop takes it after the pending table, before the capture
// list, never two at once.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_use/action.h"
#include "computer_use/inspect.h"
#include "core/result.h"
#include "platform/input.h"

namespace computer_use::mac {

inline constexpr const char* kInputLockFailed = "input lock failed";
inline constexpr const char* kUnsupportedKey = "unsupported key";
inline constexpr const char* kUnsupportedKeyCode = "unsupported key code";
inline constexpr const char* kNoKeyboardEvent = "cannot create keyboard event";
inline constexpr const char* kNoMouseEvent = "cannot create mouse event";
inline constexpr const char* kNoScrollEvent = "cannot create scroll event";
inline constexpr const char* kUnsupportedAction = "unsupported native action";
inline constexpr const char* kKeyRequired = "key required";
inline constexpr const char* kTargetChanged = "target changed between clicks";
inline constexpr const char* kFocusChangedDragging = "focus changed while dragging";
inline constexpr const char* kDestinationChanged = "drag destination changed or became secure";
inline constexpr const char* kNotAnAppName = "target must be an installed app name or bundle ID";
inline constexpr const char* kNotInstalled = "installed application not found";
inline constexpr const char* kLaunchFailed = "application launch failed";
inline constexpr const char* kLaunchTimedOut = "application launch timed out";
inline constexpr const char* kNoLongerRunning = "target app no longer running";
inline constexpr const char* kActivationFailed = "app activation failed";
inline constexpr const char* kNotFrontmost = "target app did not become frontmost";
inline constexpr const char* kFocusStolen = "another app gained focus; approval invalidated";
inline constexpr const char* kCannotOpenSettings = "cannot open privacy settings";

inline constexpr std::uint64_t kCommandFlag = 0x100000;
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kAlternateFlag = 0x80000;
inline constexpr std::uint64_t kControlFlag = 0x40000;

// Mouse event types.
inline constexpr int kMouseMoved = 5;
inline constexpr int kLeftDown = 1, kLeftUp = 2, kLeftDragged = 6;
inline constexpr int kRightDown = 3, kRightUp = 4, kRightDragged = 7;

struct HeldButton {
  platform::MouseButton button = platform::MouseButton::left;
  platform::Point at{};
};
// A key synthetic input holds down: its code, and for a typed character the character, so
// its release goes to the key that was pressed for it.
struct HeldKey {
  std::uint16_t code = 0;
  std::optional<std::string> text{};
  friend bool operator==(const HeldKey&, const HeldKey&) = default;
};
// What synthetic input holds down, under INPUT.
struct HeldInput {
  std::vector<HeldKey> keys;  // in the order they went down
  std::optional<HeldButton> button;
};
// A copy of the record (tests).
HeldInput held();

// The virtual key code of a key name (case-insensitive), or a decimal code below 127.
core::Result<std::uint16_t> key_code(std::string_view name);
// The modifier's key code and flag; nullopt for a name that is not a modifier.
std::optional<std::pair<std::uint16_t, std::uint64_t>> modifier(std::string_view name);

// Runs the action; blocks the calling task for all of it. Held keys and buttons are left to
// release_inputs, which the caller runs whatever this answers.
core::Status execute(const AxAction& action, const Context& context, std::uint64_t epoch);

// Runs `op` under INPUT only while trust is granted in `epoch`: nothing starts after a stop.
core::Status dispatch(std::uint64_t epoch, const std::function<core::Status()>& op);

// Brings the application forward and waits until it is frontmost.
core::Status activate_pid(pid_t pid, std::uint64_t epoch);

// Releases the held button and every held key, last pressed first. Also on a broken lock.
void release_inputs();

// Before a confirmed action: the inspected application must be in front again, brought back
// if the confirmation brought this program forward.
core::Status prepare_confirm(const Context& context, std::uint64_t epoch);

// Under INPUT: trust becomes granted only if no stop began since `request_epoch` was read.
core::Status grant_trust(std::uint64_t request_epoch);
// The stop's fence: waits for the event in flight, then withdraws trust under INPUT.
void withdraw_under_input_lock();

struct Permissions {
  bool accessibility = false;
  bool screen_capture = false;
};
// No dialog exists here: prompting and requesting answer the current state.
Permissions permissions(bool prompt_accessibility, bool request_screen_capture);
// "Privacy_Accessibility" or "Privacy_ScreenCapture".
core::Status open_settings(std::string_view pane);

}  // namespace computer_use::mac
