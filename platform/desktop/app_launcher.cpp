/*
 * Looks up desktop entries through GIO, launches them and reports the process id once a matching
 * window is seen on the X11 session. A launch runs GIO's part on the calling thread and then
 * leaves the waiting to a detached thread that polls the window list. The handle passed between
 * lookup and launch is the entry id without its suffix, so launch looks the entry up again.
 */
#include "platform/desktop/app_launcher.h"

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/text.h"

namespace platform::desktop {
namespace {

constexpr std::string_view kSuffix = ".desktop";

GDesktopAppInfo* entry(std::string_view id) {
  // Entry ids never hold a slash; anything else is not ours to look up.
  if (id.empty() || id.find('/') != std::string_view::npos) return nullptr;
  // Null when no such entry can be loaded; otherwise the caller owns the reference and must drop
  // it.
  return g_desktop_app_info_new((std::string(id) + std::string(kSuffix)).c_str());
}

std::string id_of(GAppInfo* info) {
  std::string id = g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
  if (id.ends_with(kSuffix)) id.resize(id.size() - kSuffix.size());
  return id;
}

// Writes into a local variable of launch, which works because GIO calls back before its launch
// function returns.
void on_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<pid_t*>(data) = pid; }

}  // namespace

DesktopAppLauncher::DesktopAppLauncher(std::shared_ptr<X11Desktop> x11, AppLauncherSettings settings)
    : x11_(std::move(x11)), settings_(std::move(settings)) {}

std::optional<std::string> DesktopAppLauncher::find_by_id(std::string_view id) {
  GDesktopAppInfo* info = entry(id);
  if (!info) return std::nullopt;
  g_object_unref(info);
  return std::string(id);
}

std::optional<std::string> DesktopAppLauncher::find_by_name(std::string_view name) {
  std::optional<std::string> found;
  GList* all = g_app_info_get_all();
  for (GList* it = all; it && !found; it = it->next) {
    auto* info = G_APP_INFO(it->data);
    const char* shown = g_app_info_get_name(info);
    // The comparison is exact, case included, and the first entry with the name wins.
    if (shown && name == shown) found = id_of(info);
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

bool DesktopAppLauncher::launch(const std::string& location, std::function<void(core::Result<pid_t>)> done) {
  GDesktopAppInfo* info = entry(location);
  if (!info) return false;
  // An entry started over D-Bus gives no pid: its window is known by the entry's window class,
  // else by its id.
  const char* wm_class = g_desktop_app_info_get_startup_wm_class(info);
  const std::string window_class = core::to_lower(wm_class && *wm_class ? wm_class : location);
  pid_t pid = 0;
  GError* error = nullptr;
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager(info, nullptr, nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                                                nullptr, on_pid, &pid, &error);
  g_object_unref(info);
  if (error) g_error_free(error);
  if (!ok) {
    // The failure goes through done on the calling thread, and the result is still true, because
    // false promises that done is not called.
    done(core::fail("application launch failed"));
    return true;
  }
  auto shown = [pid, window_class](const RunningApp& app) {
    // A known pid decides alone. Window classes are compared only for a launch without one, with
    // both sides in lower case.
    return pid > 0 ? app.pid == pid : core::to_lower(app.bundle_id) == window_class;
  };
  // Finished launching once it shows a window; the waiter gives up on its own clock.
  auto watch = [x11 = x11_, shown, wait = settings_.window_wait, done = std::move(done)] {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto apps = x11->running();
      // Returning here ends the loop, so done runs at most once; when the time runs out it is not
      // called at all.
      if (auto app = std::ranges::find_if(apps, shown); app != apps.end()) return done(app->pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  try {
    // The thread owns its copies of the X11 session and the callback, so the launcher may be
    // destroyed while it is still waiting.
    std::thread(std::move(watch)).detach();
  } catch (const std::system_error&) {
    return true;  // no report can come; the waiter times out
  }
  return true;
}

bool DesktopAppLauncher::activate(pid_t pid) { return x11_->activate(pid); }

std::shared_ptr<DesktopAppLauncher> desktop_app_launcher(std::shared_ptr<X11Desktop> x11, AppLauncherSettings settings) {
  return std::make_shared<DesktopAppLauncher>(std::move(x11), std::move(settings));
}

}  // namespace platform::desktop
