// The desktop's permissions, read no more than once a second.

#include <gtest/gtest.h>

#include <chrono>

#include "helpers/mirelo/pulse/platform.h"
#include "helpers/mirelo/sim/sim.h"
#include "platform/testing/fake_desktop.h"
#include "tests/support/env.h"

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

}  // namespace
}  // namespace mirelo::pulse
