#pragma once
// Installed applications through GIO desktop entries: an application's identifier is its entry
// id (without ".desktop"), its name the entry's Name. A launch runs the entry's command line as
// GIO expands it (no shell), or activates a D-Bus-activatable entry on the session bus, and
// reports once the application shows a top-level window: the new process's, or for a D-Bus
// activation (no pid) the first whose WM_CLASS instance is the entry's StartupWMClass, else its
// id (compared without case). Raising
// goes through the X11 session.

#include <chrono>
#include <memory>

#include "platform/desktop/x11_desktop.h"
#include "platform/app_launcher.h"

namespace platform::desktop {

struct AppLauncherSettings {
  // How long a launched process may take to show its window before no report comes.
  std::chrono::milliseconds window_wait{10000};
};

class DesktopAppLauncher final : public AppLauncher {
 public:
  DesktopAppLauncher(std::shared_ptr<X11Desktop> x11, AppLauncherSettings settings = {});

  std::optional<std::string> find_by_id(std::string_view id) override;
  std::optional<std::string> find_by_name(std::string_view name) override;
  bool launch(const std::string& location, std::function<void(core::Result<pid_t>)> done) override;
  bool activate(pid_t pid) override;

 private:
  std::shared_ptr<X11Desktop> x11_;
  AppLauncherSettings settings_;
};

std::shared_ptr<DesktopAppLauncher> desktop_app_launcher(std::shared_ptr<X11Desktop> x11, AppLauncherSettings settings = {});

}  // namespace platform::desktop
