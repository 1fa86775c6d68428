/*
 * Turns trust on and off for the front end and reports the permissions it depends on. A request
 * passes its preconditions, writes an audit record, has the main thread show the indicator, and
 * only then is granted. The epoch read at its start goes to both the indicator and the grant, so a
 * stop at any point in between makes the request fail.
 */
#include "computer_use/trust.h"

#include <memory>
#include <mutex>

#include "computer_use/audit.h"
#include "computer_use/input.h"
#include "computer_use/overlay.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"

namespace computer_use {
namespace {

std::mutex& trust_request_lock() {
  static auto* m = new std::mutex();  // TRUST_REQUEST; only ever tried, never waited for
  return *m;
}

core::OrderedJson permissions_json(const mac::Permissions& p) {
  return {{"accessibility", p.accessibility}, {"screenRecording", p.screen_capture}};
}

// Stops, then fails with `text`.
core::Status stop_failing(std::string text) {
  stop_now();
  return core::fail(std::move(text));
}

core::Status request_trust() {
  // Read before any check, so that a stop during the checks also outdates this request.
  const auto started = epoch();
  // Held until the function returns, including the wait for the main thread; a second request
  // meanwhile fails at once.
  std::unique_lock request(trust_request_lock(), std::try_to_lock);
  if (!request) return core::fail(kTrustRequestRunning);
  if (!global_stop_available()) return core::fail(kStopShortcutUnavailable);
  const auto p = mac::permissions(false, false);
  if (!p.accessibility || !p.screen_capture) return core::fail(kPermissionsBeforeTrust);
  // If the record cannot be written, the request ends here, before anything is shown and without a
  // stop.
  TRY(audit("session", "trust_requested"));
  auto app = app_handle();
  if (!app) return core::fail(kIndicatorUnavailable);

  // Owned by the posted work too: it may still run after the wait has given up.
  auto answer = std::make_shared<core::Status>();
  const auto show = [answer, started] { *answer = overlay::show(started, stop_now); };
  const auto waited = app->main_queue().post_and_wait(show, kMainThreadWait);
  if (waited == core::MainQueue::WaitStatus::stopped) return stop_failing(kCannotShowIndicator);
  // The show may still be queued. The stop moves the epoch on, so a late show finds its own epoch
  // outdated.
  if (waited == core::MainQueue::WaitStatus::timeout) return stop_failing(kIndicatorTimedOut);
  // The answer is read only once the wait has ended normally; after a timeout the main thread
  // could still be writing it.
  if (!*answer) return stop_failing(answer->error());

  if (auto granted = mac::grant_trust(started); !granted) return stop_failing(granted.error());
  state_event();
  return {};
}

}  // namespace

core::Result<bool> set_trust(bool trusted_flag) {
  if (!trusted_flag) {
    stop_now();
    return false;
  }
  TRY(request_trust());
  return true;
}

core::OrderedJson status() {
  const auto p = mac::permissions(false, false);
  // Stopping comes before trust is read below, so this same answer already reports it as off.
  if (trusted() && (!p.accessibility || !p.screen_capture)) stop_now();
  const bool now = trusted();
  return {{"trusted", now},
          {"safetyFloor", true},
          {"axAvailable", p.accessibility},
          {"captureAvailable", p.screen_capture},
          {"logPath", log_path().string()},
          {"controlling", now}};
}

core::OrderedJson permissions() { return permissions_json(mac::permissions(false, false)); }

core::Result<core::OrderedJson> request_permission(const std::string& permission) {
  // The argument set to true selects the permission to ask for; the answer holds the state of
  // both.
  if (permission == "accessibility") return permissions_json(mac::permissions(true, false));
  if (permission == "screenRecording") return permissions_json(mac::permissions(false, true));
  return core::fail(kBadPermission);
}

core::Status open_settings(const std::string& permission) {
  if (permission == "accessibility") return mac::open_settings("Privacy_Accessibility");
  if (permission == "screenRecording") return mac::open_settings("Privacy_ScreenCapture");
  return core::fail(kBadPermission);
}

core::Result<bool> set_safety_floor(bool enabled) {
  if (!enabled) return core::fail(kSafetyFloorFixed);
  return true;
}

}  // namespace computer_use
