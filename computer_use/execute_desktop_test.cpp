// Actions and screenshots on a real desktop: XTEST into the GTK 3 test program, read back
// through AT-SPI; the screen read over X11.

#include <gtest/gtest.h>

#include "computer_use/input.h"
#include "computer_use/screenshot.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "core/base64.h"
#include "core/png.h"
#include "platform/desktop/atspi.h"
#include "platform/desktop/app_launcher.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/desktop/x11_input.h"
#include "platform/testing/fake_desktop.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"

namespace computer_use::mac {
namespace {

// Runs the action and screenshot code directly against a live X display, with only the permissions
// faked. SetUp installs the services, stops whatever session was left and grants trust; TearDown
// stops again and clears the services. Each test starts the probe program, waits until the desktop
// shows it as needed, then acts and checks the result.
class OnTheDesktop : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(session.error(), "");
    auto ax = platform::desktop::atspi_accessibility(x11);
    set_services({.accessibility = ax, .workspace = x11, .windows = x11, .cursor = x11,
                  .permissions = std::make_shared<platform::FakePermissions>(), .input = platform::desktop::x11_input(),
                  .launcher = platform::desktop::desktop_app_launcher(x11), .capture = x11});
    // The epoch is read after the stop, because grant_trust refuses one that is no longer current.
    stop_now();
    ASSERT_TRUE(grant_trust(epoch()));
  }
  void TearDown() override {
    stop_now();
    set_services({});
  }
  // Members are built in this order, so the session exists before the X11 connection is made and
  // outlives it.
  testsupport::DesktopSession session;
  std::shared_ptr<platform::desktop::X11Desktop> x11 = platform::desktop::x11_desktop();
};

TEST_F(OnTheDesktop, TypedTextArrivesInTheFocusedEntry) {
  auto probe = session.start_probe({"--geometry", "0,0,400,300"});
  ASSERT_TRUE(probe) << session.error();
  // Seven characters in twelve UTF-8 bytes, so a split by bytes instead of characters would show.
  const AxAction action{.kind = "type", .text = "Grüße 😀"};
  core::Result<Context> context = core::fail("not yet");
  ASSERT_TRUE(testsupport::wait_until([&] { return (context = inspect(action)).has_value(); }, std::chrono::seconds(15)))
      << context.error();
  auto typed = execute(action, *context, epoch());
  // Comes before the assertion, which would leave the test with a key possibly still down.
  release_inputs();
  ASSERT_TRUE(typed) << typed.error();
  std::string value;
  EXPECT_TRUE(testsupport::wait_until([&] { return (value = Ax::string(context->target, "AXValue")) == "Grüße 😀"; }))
      << value;
}

TEST_F(OnTheDesktop, AWindowScreenshotHasItsFrameAndPixels) {
  auto probe = session.start_probe({"--geometry", "50,60,200,100", "--mode", "colours"});
  ASSERT_TRUE(probe) << session.error();
  // 150,110 is the middle of the window, which starts at 50,60 and measures 200 by 100.
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto png = x11->capture_png({150, 110, 1, 1});
    return png && core::png_decode(*png)->pixels[2] == 255;  // painted blue
  }));
  auto shot = screenshot_command(probe->xid(), std::nullopt);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["captureFrame"], (core::Json{{"height", 100.0}, {"width", 200.0}, {"x", 50.0}, {"y", 60.0}}));
  EXPECT_EQ((*shot)["note"], kNotePrimary);
  const std::string ref = (*shot)["imageRef"];
  auto image = core::png_decode(core::base64_decode(ref.substr(ref.find(',') + 1)).value()).value();
  ASSERT_EQ(image.width, 200u);
  ASSERT_EQ(image.height, 100u);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    // Four bytes a pixel, row by row: pixel 10,50 starts at (50 * 200 + 10) * 4 = 40040.
    const auto* p = &image.pixels[(y * image.width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(10, 50), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(190, 50), (std::array<int, 3>{0, 0, 255}));
}

}  // namespace
}  // namespace computer_use::mac
