#pragma once
// Pages of the system's settings that the program sends the user to.

#include <memory>

#include "core/result.h"

namespace platform {

inline constexpr const char* kSettingsPaneUnavailable = "settings page unavailable on this system";

enum class SettingsPane {
  screen_recording,  // which applications may record the screen
};

class SettingsPanes {
 public:
  virtual ~SettingsPanes() = default;
  // Shows the page; returns once the settings application has started.
  virtual core::Status open(SettingsPane pane) = 0;
};

// This desktop has no page that grants screen recording to one application:
// kSettingsPaneUnavailable.
std::shared_ptr<SettingsPanes> default_settings_panes();

}  // namespace platform
