// The desktop's permissions, read no more than once a second.

#include <gtest/gtest.h>

#include <chrono>

#include "helpers/mirelo/pulse/guests.h"
#include "helpers/mirelo/pulse/platform.h"
#include "helpers/mirelo/sim/sim.h"
#include "platform/testing/fake_desktop.h"
#include "tests/support/env.h"
#include "tests/support/xdg.h"

namespace mirelo::pulse {
namespace {

using namespace std::chrono_literals;

// Counts the reads that reach the desktop.
class CountingPermissions final : public platform::ScreenPermissions {
 public:
  bool trusted = false;
  int reads = 0;
  bool accessibility_trusted() override {
    ++reads;
    return trusted;
  }
  bool screen_capture_allowed() override { return false; }
};

TEST(DesktopPermissionsTest, EachIsReadAgainAtMostOnceASecond) {
  sim::Machine machine;
  auto trust = std::make_shared<CountingPermissions>();
  auto input = std::make_shared<platform::FakeInput>();
  auto permissions = desktopPermissions(trust, input, machine.clock);

  EXPECT_FALSE(permissions->accessibilityTrusted());
  EXPECT_TRUE(permissions->eventPostingGranted());
  trust->trusted = true;
  input->set_unavailable(true);
  for (int i = 0; i < 25; ++i) {
    machine.manualClock->advance(39ms);
    EXPECT_FALSE(permissions->accessibilityTrusted());
  }
  EXPECT_EQ(trust->reads, 1);
  EXPECT_TRUE(permissions->eventPostingGranted());  // 975 ms: still the first reading
  machine.manualClock->advance(25ms);
  EXPECT_TRUE(permissions->accessibilityTrusted());
  EXPECT_FALSE(permissions->eventPostingGranted());
  EXPECT_EQ(trust->reads, 2);
}

class DesktopPlatformTest : public testsupport::IsolatedTest {};

TEST_F(DesktopPlatformTest, WithoutADisplayNothingIsGranted) {
  // The isolated environment names no display.
  auto platform = desktopPlatform({.devices = {.server = "unix:/nonexistent/socket"}});
  EXPECT_FALSE(platform.permissions->eventPostingGranted());
  EXPECT_EQ(platform.devices->blackHoleDevice(), std::nullopt);
  EXPECT_GT(platform.clock->epochMS(), 1.7e12);
}

// The seat's app, for the taps and the call automation alike: the installed entry's window class
// names it, the first readable entry of that name counts, and the first app carrying the class
// in the session's order is the one.
TEST_F(DesktopPlatformTest, TheSeatsAppIsTheInstalledEntrysWindowClass) {
  testsupport::XdgDesktop xdg{env.root()};
  auto workspace = std::make_shared<platform::FakeWorkspace>();
  auto apps = guestApps(workspace);
  workspace->set_running({{300, "com.example.other", "Other"},
                          {301, "com.openai.chat", "ChatGPT"},
                          {302, "com.openai.chat", "ChatGPT"}});
  EXPECT_EQ(apps->installedBundle("dot"), std::nullopt);
  EXPECT_EQ(apps->runningGuest("dot"), std::nullopt);  // running, but nothing installed

  xdg.add_entry("ChatGPT.desktop", "Type=Application\nName=ChatGPT\nStartupWMClass=com.example.old\n", true);
  EXPECT_EQ(apps->installedBundle("dot"), "com.example.old");
  xdg.add_entry("ChatGPT.desktop", "Type=Application\nName=ChatGPT\nStartupWMClass=com.openai.chat\n");
  EXPECT_EQ(apps->installedBundle("dot"), "com.openai.chat");  // the user's entry first
  EXPECT_EQ(apps->runningGuest("dot"), (RunningApp{301, "com.openai.chat", "ChatGPT", ""}));

  // An entry without a window class names no app, and hides the system's.
  xdg.add_entry("ChatGPT.desktop", "Type=Application\nName=ChatGPT\n");
  EXPECT_EQ(apps->installedBundle("dot"), std::nullopt);
  EXPECT_EQ(apps->runningGuest("dot"), std::nullopt);

  xdg.add_entry("Claude.desktop", "Type=Application\nName=Claude\nStartupWMClass=com.example.other\n");
  EXPECT_EQ(apps->runningGuest("claude")->pid, 300);
  EXPECT_EQ(apps->installedBundle("you"), std::nullopt);  // not a guest seat
  EXPECT_EQ(apps->runningGuest("you"), std::nullopt);
}

}  // namespace
}  // namespace mirelo::pulse
