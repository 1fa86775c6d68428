#include "platform/settings_panes.h"

#include <gtest/gtest.h>

#include "tests/support/env.h"
#include "tests/support/fake_tool.h"

namespace platform {
namespace {

class SettingsPanesTest : public testsupport::IsolatedTest {
 protected:
  testsupport::FakeTool open{env.bin(), "open"};
  std::shared_ptr<SettingsPanes> panes = open_tool_panes();
};

TEST_F(SettingsPanesTest, FullDiskAccessAnswersOnceStartedAutomationOnExit) {
  open.exits(1);
  EXPECT_TRUE(panes->open(SettingsPane::full_disk_access)) << "the tool's exit is not looked at";
  EXPECT_FALSE(panes->open(SettingsPane::automation));
  open.exits(0);
  EXPECT_TRUE(panes->open(SettingsPane::automation));
  EXPECT_EQ(panes->open(SettingsPane::screen_recording).error(), kSettingsPaneUnavailable);

  // The tool started in the background is reaped on its own; its run is recorded once its
  // arguments are.
  std::vector<std::vector<std::string>> argv;
  for (int i = 0; i < 1000 && argv.size() < 3; ++i) {
    argv.clear();
    for (const auto& call : open.calls()) argv.push_back(call.argv);
    if (argv.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_NE(std::find(argv.begin(), argv.end(),
                      std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"}),
            argv.end());
  EXPECT_EQ(argv.back(), std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"});
}

TEST(SettingsPanes, TheLinuxDefaultHasNoSuchPages) {
  for (auto pane : {SettingsPane::screen_recording, SettingsPane::full_disk_access, SettingsPane::automation})
    EXPECT_EQ(default_settings_panes()->open(pane).error(), kSettingsPaneUnavailable);
}

}  // namespace
}  // namespace platform
