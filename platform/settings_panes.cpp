#include "platform/settings_panes.h"

#include <fmt/format.h>

#include <utility>

#include "core/process.h"

namespace platform {
namespace {

class DesktopSettingsPanes final : public SettingsPanes {
 public:
  core::Status open(SettingsPane pane) override {
    switch (pane) {
      case SettingsPane::screen_recording:
        break;  // screen access is the session's, not granted per application
      case SettingsPane::full_disk_access:
      case SettingsPane::automation:
        break;  // file modes and the session decide; no per-application grant exists
    }
    return core::fail(kSettingsPaneUnavailable);
  }
};

class OpenTool final : public SettingsPanes {
 public:
  explicit OpenTool(OpenToolSettings settings) : settings_(std::move(settings)) {}

  core::Status open(SettingsPane pane) override {
    switch (pane) {
      case SettingsPane::full_disk_access: {
        auto started = core::start_reaped(spec("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"));
        if (!started) return core::fail(started.error().message);
        return {};
      }
      case SettingsPane::automation: {
        auto out = TRY(core::run_process(spec("x-apple.systempreferences:com.apple.preference.security?Privacy_Automation")));
        if (!out.success()) return core::fail(fmt::format("{} could not show the page", settings_.tool));
        return {};
      }
      case SettingsPane::screen_recording:
        break;
    }
    return core::fail(kSettingsPaneUnavailable);
  }

 private:
  core::ProcessSpec spec(const char* address) const {
    return {.program = settings_.tool, .args = {address}, .search_path = true, .discard_output = true};
  }

  OpenToolSettings settings_;
};

}  // namespace

std::shared_ptr<SettingsPanes> default_settings_panes() { return std::make_shared<DesktopSettingsPanes>(); }

std::shared_ptr<SettingsPanes> open_tool_panes(OpenToolSettings settings) {
  return std::make_shared<OpenTool>(std::move(settings));
}

}  // namespace platform
