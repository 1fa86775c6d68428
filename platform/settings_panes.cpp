#include "platform/settings_panes.h"

#include <fmt/format.h>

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
    auto started = core::start_reaped({.program = program, .args = {std::move(page)}});
    if (started) return {};
    const auto& error = started.error();
    return core::fail(error.code != 0 ? core::os_error_text(error.code) : error.message);
  }

  SettingsPanesSettings settings_;
};

class OpenTool final : public SettingsPanes {
 public:
  explicit OpenTool(OpenToolSettings settings) : settings_(std::move(settings)) {}

  core::Status open(SettingsPane pane) override {
    switch (pane) {
      case SettingsPane::full_disk_access: {
        auto started = core::start_reaped(request("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"));
        if (!started) return core::fail(started.error().message);
        return {};
      }
      case SettingsPane::automation: {
        auto out = TRY(core::run_process(request("x-apple.systempreferences:com.apple.preference.security?Privacy_Automation")));
        if (!out.success()) return core::fail(fmt::format("{} could not show the page", settings_.tool));
        return {};
      }
      case SettingsPane::screen_recording:
      case SettingsPane::internet_accounts:
        break;
    }
    return core::fail(kSettingsPaneUnavailable);
  }

 private:
  core::ProcessRequest request(const char* address) const {
    return {.program = settings_.tool, .args = {address}, .search_path = true, .discard_output = true};
  }

  OpenToolSettings settings_;
};

}  // namespace

std::shared_ptr<SettingsPanes> default_settings_panes(SettingsPanesSettings settings) {
  return std::make_shared<DesktopSettingsPanes>(std::move(settings));
}

std::shared_ptr<SettingsPanes> open_tool_panes(OpenToolSettings settings) {
  return std::make_shared<OpenTool>(std::move(settings));
}

}  // namespace platform
