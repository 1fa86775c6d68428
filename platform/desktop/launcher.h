#pragma once
// The launcher of a freedesktop.org desktop: xdg-open for documents and links, the file
// manager's FileManager1 service on the session bus for showing items, desktop entries for
// the installed applications, gio for launching them, /proc for what runs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/launcher.h"

namespace platform::desktop {

struct DesktopLauncherSettings {
  std::string opener = "/usr/bin/xdg-open";  // absolute paths
  std::string launcher = "/usr/bin/gio";
  std::filesystem::path proc = "/proc";
  std::chrono::milliseconds bus_timeout{std::chrono::seconds(5)};  // each session-bus call
};

// Applications are read at each call from application_folders() (desktop_entry.h).
// Tools' output goes to /dev/null: applications they start inherit it, and the program's own
// standard output may be the page of the headless backend.
std::shared_ptr<Launcher> desktop_launcher(DesktopLauncherSettings settings = {});

}  // namespace platform::desktop
