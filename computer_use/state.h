#pragma once
// Process-wide trust state of computer use, the checks every operation runs before it touches
// another application, and the state event. The stop, which ends what is built on this state,
// is stop.h.
//
// TRUSTED and EPOCH are sequentially consistent atomics read without locks. Every stop advances
// EPOCH, so work that began before it fails its next check even if trust was granted again.
// The application handle and the global-stop flag are written once by the setup step.
//
// Locks, in the order they may be taken (never two at once except along this order):
// TRUST_REQUEST and EXECUTING (try-locks, never waited for), the pending-confirmation table,
// INPUT (synthetic input), the retained-capture list. The stop (stop.h) takes the table, INPUT
// and the capture list one after the other, never together, and never waits for the main thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/result.h"
#include "platform/accessibility.h"
#include "platform/cursor.h"
#include "platform/input.h"
#include "platform/app_launcher.h"
#include "platform/screen_capture.h"
#include "platform/screen_permissions.h"
#include "platform/settings_panes.h"
#include "platform/stop_indicator.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "shell/app.h"

namespace computer_use {

inline constexpr const char* kStateEvent = "computer-use-state";
inline constexpr const char* kNotTrusted = "computer-use session stopped or trust not granted";
inline constexpr const char* kNeedAccessibility = "Accessibility permission required";
inline constexpr const char* kNeedScreenRecording = "Screen Recording permission required";
inline constexpr const char* kCancelledByStop = "trust request cancelled by Stop";

bool trusted();
std::uint64_t epoch();

// Set once by the setup step, before any command can run; the first value wins.
void set_app_handle(shell::AppHandle app);
std::optional<shell::AppHandle> app_handle();

void set_global_stop_available(bool available);
bool global_stop_available();

// The desktop services computer use works through. Until set, the stand-ins of a session
// without a desktop (nothing to inspect, both permissions withheld).
struct Services {
  std::shared_ptr<platform::Accessibility> accessibility{};
  std::shared_ptr<platform::Workspace> workspace{};
  std::shared_ptr<platform::WindowList> windows{};
  std::shared_ptr<platform::Cursor> cursor{};
  std::shared_ptr<platform::ScreenPermissions> permissions{};
  std::shared_ptr<platform::SyntheticInput> input{};
  std::shared_ptr<platform::AppLauncher> launcher{};
  std::shared_ptr<platform::SettingsPanes> settings_panes{};
  std::shared_ptr<platform::ScreenCapture> capture{};
  std::shared_ptr<platform::StopIndicator> indicator{};  // main thread only
};
// Members left null keep the stand-in. A later call replaces the earlier set (tests).
void set_services(Services services);
Services services();

// Succeeds when trust is granted and `started_epoch` is still the current epoch.
core::Status check_epoch(std::uint64_t started_epoch);
// check_epoch, then the Accessibility check, then the screen-capture check, in that order.
core::Status gate(std::uint64_t started_epoch);

// Sends computer-use-state {controlling, trusted} to every window, when the handle is set.
void state_event();

namespace detail {
// For the grant under the input lock (mac::grant_trust) and the stop.
void store_trusted(bool value);
// Trust off and a new epoch: the stop's first step (stop.h).
void withdraw_trust();
}  // namespace detail

}  // namespace computer_use
