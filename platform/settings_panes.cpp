/*
 * Turns a pane into a page name for the control center and starts that program, or answers with a
 * fixed error when the pane has no page here. Success means only that the process started, not
 * that the page appeared.
 */
#include "platform/settings_panes.h"

#include <utility>

#include "core/os_error.h"
#include "core/process.h"

namespace platform {
namespace {

class DesktopSettingsPanes final : public SettingsPanes {
 public:
  explicit DesktopSettingsPanes(SettingsPanesSettings settings) : settings_(std::move(settings)) {}

  core::Status open(SettingsPane pane) override {
    switch (pane) {
      case SettingsPane::accessibility:
        return start(settings_.control_center, "universal-access");
      case SettingsPane::internet_accounts:
        return start(settings_.control_center, "online-accounts");
      case SettingsPane::screen_recording:
      case SettingsPane::full_disk_access:
      case SettingsPane::automation:
        break;  // these rights are the session's, not granted per application
    }
    return core::fail(kSettingsPaneUnavailable);
  }

 private:
  static core::Status start(const std::string& program, std::string page) {
    // Does not wait for the exit, so a tool that starts and then exits with 1 still counts as
    // opened.
    auto started = core::start_reaped({.program = program, .args = {std::move(page)}});
    if (started) return {};
    const auto& error = started.error();
    // A nonzero code is a system error number and is reported in the system's words. Zero means
    // there is none, so the message is used.
    return core::fail(error.code != 0 ? core::os_error_text(error.code) : error.message);
  }

  SettingsPanesSettings settings_;
};

}  // namespace

std::shared_ptr<SettingsPanes> default_settings_panes(SettingsPanesSettings settings) {
  return std::make_shared<DesktopSettingsPanes>(std::move(settings));
}

}  // namespace platform
