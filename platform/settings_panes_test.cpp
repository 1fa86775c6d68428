#include "platform/settings_panes.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/env.h"
#include "tests/support/fake_tool.h"

namespace platform {
namespace {

// Accessibility and online accounts are pages of the desktop's settings tool, which is started
// and not waited for; the rights this desktop grants no single application have no page.
TEST(SettingsPanes, TheDesktopsPagesAndThoseItHasNot) {
  testsupport::IsolatedEnv env;
  testsupport::FakeTool tool(env.bin(), "gnome-control-center");
  tool.exits(1);
  auto panes = default_settings_panes({.control_center = tool.path().string()});
  EXPECT_TRUE(panes->open(SettingsPane::accessibility)) << "the tool's exit is not looked at";
  EXPECT_TRUE(panes->open(SettingsPane::internet_accounts));
  for (auto pane : {SettingsPane::screen_recording, SettingsPane::full_disk_access, SettingsPane::automation})
    EXPECT_EQ(panes->open(pane).error(), kSettingsPaneUnavailable);

  std::vector<std::vector<std::string>> argv;
  for (int i = 0; i < 1000 && argv.size() < 2; ++i) {
    argv.clear();
    for (const auto& call : tool.calls()) argv.push_back(call.argv);
    if (argv.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(argv.begin(), argv.end());
  EXPECT_EQ(argv, (std::vector<std::vector<std::string>>{{"online-accounts"}, {"universal-access"}}));

  auto missing = default_settings_panes({.control_center = (env.root() / "missing").string()});
  EXPECT_NE(missing->open(SettingsPane::accessibility).error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace platform
