/*
 * Keeps the trust flag and the epoch that decide whether started work may go on. An operation
 * remembers the epoch it began in and passes it to check_epoch, or to gate, which adds the two
 * permission checks. The flags are atomics, while the application handle and the services share
 * one mutex.
 */
#include "computer_use/state.h"

#include <atomic>
#include <mutex>

namespace computer_use {
namespace {

std::atomic<bool> g_trusted{false};
std::atomic<std::uint64_t> g_epoch{1};
std::atomic<bool> g_global_stop_available{false};

struct Handles {
  std::mutex mutex;
  std::optional<shell::AppHandle> app;
  Services services;
};

Handles& handles() {
  static auto* h = new Handles();  // process-wide, never torn down under running tasks
  return *h;
}

}  // namespace

bool trusted() { return g_trusted.load(); }
std::uint64_t epoch() { return g_epoch.load(); }

void set_app_handle(shell::AppHandle app) {
  std::lock_guard lock(handles().mutex);
  if (!handles().app) handles().app = std::move(app);
}

std::optional<shell::AppHandle> app_handle() {
  std::lock_guard lock(handles().mutex);
  return handles().app;
}

void set_global_stop_available(bool available) { g_global_stop_available.store(available); }
bool global_stop_available() { return g_global_stop_available.load(); }

void set_services(Services s) {
  // The gaps are filled before the lock is taken, so no platform call runs under the mutex.
  if (!s.accessibility) s.accessibility = platform::unavailable_accessibility();
  if (!s.workspace) s.workspace = platform::unavailable_workspace();
  if (!s.windows) s.windows = platform::unavailable_window_list();
  if (!s.cursor) s.cursor = platform::unavailable_cursor();
  if (!s.permissions) s.permissions = platform::default_screen_permissions();
  if (!s.input) s.input = platform::unavailable_input();
  if (!s.launcher) s.launcher = platform::unavailable_launcher();
  if (!s.settings_panes) s.settings_panes = platform::default_settings_panes();
  if (!s.capture) s.capture = platform::unavailable_screen_capture();
  if (!s.indicator) s.indicator = platform::unavailable_stop_indicator();
  std::lock_guard lock(handles().mutex);
  handles().services = std::move(s);
}

Services services() {
  {
    std::lock_guard lock(handles().mutex);
    // This one member tells whether a set was stored, since set_services fills in whatever is
    // null.
    if (handles().services.accessibility) return handles().services;
  }
  // The first lock has ended by here: set_services takes the same mutex, which is not recursive.
  set_services({});
  std::lock_guard lock(handles().mutex);
  return handles().services;
}

core::Status check_epoch(std::uint64_t started_epoch) {
  if (!g_trusted.load() || g_epoch.load() != started_epoch) return core::fail(kNotTrusted);
  return {};
}

core::Status gate(std::uint64_t started_epoch) {
  TRY(check_epoch(started_epoch));
  auto permissions = services().permissions;
  if (!permissions->accessibility_trusted()) return core::fail(kNeedAccessibility);
  if (!permissions->screen_capture_allowed()) return core::fail(kNeedScreenRecording);
  return {};
}

namespace detail {
void store_trusted(bool value) { g_trusted.store(value); }
void withdraw_trust() {
  // Trust goes first. Were the epoch raised first, work starting in between would read the new
  // epoch with trust still on and pass its check.
  g_trusted.store(false);
  g_epoch.fetch_add(1);
}
}  // namespace detail

void state_event() {
  auto app = app_handle();
  if (!app) return;
  // Read once, so both fields agree even if a stop comes in between.
  const bool now = g_trusted.load();
  core::OrderedJson payload = {{"controlling", now}, {"trusted", now}};
  app->emit(kStateEvent, std::move(payload));
}

}  // namespace computer_use
