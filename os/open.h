#pragma once
// Handing things to the desktop: links and files opened, applications started, items shown
// in the file manager, and which applications run.

#include <string>
#include <vector>

#include "core/result.h"
#include "platform/settings_panes.h"
#include "platform/launcher.h"

namespace os {

inline constexpr const char* kBadName = "bad name";
inline constexpr const char* kScreenRecordingPage =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// true once the desktop's handler started; "not found" for a target that is neither an
// admitted link nor an existing path; the handler's start failure as the system's text. The
// screen-recording page goes to the settings panes.
core::Result<bool> os_open(platform::Launcher& launcher, platform::SettingsPanes& panes, const std::string& target);

// A name with "/" must end in ".desktop" and is an entry file; "X.desktop" alone is a
// desktop-file ID; any other name is the first application of that name. true when the
// launch succeeded, false for no such application or a failed launch; "bad name" only for a
// path that is no entry file.
core::Result<bool> os_open_app(platform::Launcher& launcher, const std::string& name);

// true once the file manager (or the opener on the folder) took it; the system's text when
// neither could start. The path is not checked.
core::Result<bool> os_reveal(platform::Launcher& launcher, const std::string& path);

// The given names that run, in their order (duplicates kept): a process goes by the name, or
// an application of that name runs its program.
std::vector<std::string> dock_running(platform::Launcher& launcher, const std::vector<std::string>& names);

}  // namespace os
