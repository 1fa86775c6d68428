#pragma once
// Pages of the system's settings that the program sends the user to.

#include <memory>
#include <string>

#include "core/result.h"

namespace platform {

inline constexpr const char* kSettingsPaneUnavailable = "settings page unavailable on this system";

enum class SettingsPane {
  screen_recording,   // which applications may record the screen
  full_disk_access,   // which applications may read every file (the Messages database)
  automation,         // which applications may drive others (Messages)
  internet_accounts,  // the accounts of online services
};

class SettingsPanes {
 public:
  virtual ~SettingsPanes() = default;
  // Shows the page; returns once the settings application has started.
  virtual core::Status open(SettingsPane pane) = 0;
};

struct SettingsPanesSettings {
  std::string control_center = "/usr/bin/gnome-control-center";  // absolute path
};

// Online accounts: `gnome-control-center online-accounts`, not waited for (the system's text
// when it cannot start). This desktop grants screen recording, file access and automation to
// no single application, so those pages answer kSettingsPaneUnavailable.
std::shared_ptr<SettingsPanes> default_settings_panes(SettingsPanesSettings settings = {});

struct OpenToolSettings {
  std::string tool = "open";  // looked up on the inherited PATH
};

// The form for a system whose `open` shows settings pages by their address: Full Disk Access
// answers once the tool has started (it is reaped in the background); Automation once it has
// exited with status 0. Other pages are kSettingsPaneUnavailable.
std::shared_ptr<SettingsPanes> open_tool_panes(OpenToolSettings settings = {});

}  // namespace platform
