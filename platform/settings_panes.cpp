#include "platform/settings_panes.h"

namespace platform {
namespace {

class DesktopSettingsPanes final : public SettingsPanes {
 public:
  core::Status open(SettingsPane pane) override {
    switch (pane) {
      case SettingsPane::screen_recording:
        break;  // screen access is the session's, not granted per application
    }
    return core::fail(kSettingsPaneUnavailable);
  }
};

}  // namespace

std::shared_ptr<SettingsPanes> default_settings_panes() { return std::make_shared<DesktopSettingsPanes>(); }

}  // namespace platform
