#pragma once
// Pages of the system's settings that the program sends the user to.

#include <memory>
#include <string>

#include "core/result.h"

namespace platform {

inline constexpr const char* kSettingsPaneUnavailable = "settings page unavailable on this system";

enum class SettingsPane {
  accessibility,      // assistive technologies: which applications may read and drive others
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

// Accessibility: `gnome-control-center universal-access`; online accounts:
// `gnome-control-center online-accounts`; neither waited for (the system's text when it cannot
// start). This desktop grants screen recording, file access and automation to no single
// application, so those pages answer kSettingsPaneUnavailable.
std::shared_ptr<SettingsPanes> default_settings_panes(SettingsPanesSettings settings = {});

}  // namespace platform
