// The X11 desktop on a private Xvfb with the GTK 3 test program: who is in front, the window
// list, the pointer and real pictures of the screen.

#include "platform/desktop/x11_desktop.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "core/png.h"
#include "platform/screen_permissions.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"

namespace {

using platform::desktop::X11Desktop;

class X11DesktopTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override { ASSERT_EQ(session.error(), ""); }
  testsupport::DesktopSession session;
};

TEST_F(X11DesktopTest, FrontmostRunningAndWindowList) {
  auto probe = session.start_probe({"--geometry", "40,50,300,300", "--name", "probe-front"});
  ASSERT_TRUE(probe) << session.error();
  X11Desktop desktop;
  std::optional<platform::RunningApp> front;
  ASSERT_TRUE(testsupport::wait_until([&] { return (front = desktop.frontmost()).has_value(); }));
  EXPECT_EQ(front->pid, probe->pid());
  EXPECT_EQ(front->bundle_id, "probe-front");
  EXPECT_EQ(front->name, "Probe-front");  // no desktop entry: the WM_CLASS class

  auto running = desktop.running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], *front);

  auto windows = desktop.on_screen();
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1u);
  const auto& w = windows->front();
  EXPECT_EQ(w.id, probe->xid());
  EXPECT_EQ(w.owner, probe->pid());
  ASSERT_TRUE(w.bounds);
  EXPECT_EQ(*w.bounds, (platform::Rect{40, 50, 300, 300}));
  EXPECT_EQ(desktop.owner_at({45, 55}), probe->pid());
  EXPECT_EQ(desktop.owner_at({10, 10}), std::nullopt);

  auto one = desktop.including(probe->xid());
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().bounds, w.bounds);
  EXPECT_TRUE(desktop.including(0x7ffffff)->empty());
}

TEST_F(X11DesktopTest, CapturesTheWindowsPixelsAndTheDisplays) {
  auto probe = session.start_probe({"--geometry", "50,60,200,100", "--mode", "colours"});
  ASSERT_TRUE(probe) << session.error();
  X11Desktop desktop;
  EXPECT_TRUE(desktop.allowed());
  auto displays = desktop.displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_TRUE(displays.front().main);
  EXPECT_EQ(displays.front().bounds, (platform::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(platform::display_at(desktop, {100, 100}), displays.front().id);
  EXPECT_EQ(platform::display_at(desktop, {5000, 100}), std::nullopt);

  const platform::Rect frame = *desktop.including(probe->xid())->front().bounds;
  ASSERT_EQ(frame, (platform::Rect{50, 60, 200, 100}));
  std::optional<core::Image> image;
  auto red_at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &image->pixels[(std::size_t{y} * image->width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // The first frames may still be unpainted: wait for the colours.
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto png = desktop.capture_png(frame);
    if (!png) return false;
    auto decoded = core::png_decode(*png);
    if (!decoded) return false;
    image = std::move(*decoded);
    return red_at(10, 50) == std::array<int, 3>{255, 0, 0};
  })) << "the window never showed its colours";
  EXPECT_EQ(image->width, 200u);
  EXPECT_EQ(image->height, 100u);
  EXPECT_EQ(red_at(0, 0), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(red_at(99, 99), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(red_at(100, 0), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(red_at(199, 99), (std::array<int, 3>{0, 0, 255}));

  // Off the screen's edge the picture is black.
  auto edge = core::png_decode(*desktop.capture_png({1910, 0, 20, 5}));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->width, 20u);
  EXPECT_EQ(edge->pixels[(15) * 4], 0);
}

// The peak resident size of this process since the last reset_peak(), in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A picture of any area holds about one band of the screen and one row, whatever its size:
// the part off the screen is never allocated. Larger pictures than can be read back fail.
TEST_F(X11DesktopTest, AHugeAreaHoldsNoMoreThanABandOfTheScreen) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.capture_png({0, 0, 1, 1}));  // connected
  reset_peak();
  const long before = peak_kib();
  ASSERT_GT(before, 0);
  auto png = desktop.capture_png({-3000, -2000, 8192, 8192});  // the whole screen inside
  ASSERT_TRUE(png) << png.error();
  ASSERT_LT(peak_kib() - before, 48 * 1024) << "KiB held for a picture of 8192 x 8192";
  ASSERT_GE(png->size(), 24u);
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>((*png)[at])} << 24 |
           std::uint32_t{static_cast<unsigned char>((*png)[at + 1])} << 16 |
           std::uint32_t{static_cast<unsigned char>((*png)[at + 2])} << 8 | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 8192u);  // IHDR width and height
  EXPECT_EQ(be32(20), 8192u);

  for (const platform::Rect& area : {platform::Rect{0, 0, 8193, 8192}, platform::Rect{0, 0, 32767, 32767},
                                     platform::Rect{-20000, 0, 32767, 2049}})
    EXPECT_EQ(desktop.capture_png(area).error(), "capture area too large");
  EXPECT_EQ(desktop.capture_png({1e300, 0, 1, 1}).error(), "invalid capture area");
}

TEST_F(X11DesktopTest, PointerPosition) {
  X11Desktop desktop;
  auto p = desktop.position();
  ASSERT_TRUE(p);
  EXPECT_GE(p->x, 0);
}

TEST(X11DesktopWithoutDisplay, AnswersUnavailable) {
  testsupport::IsolatedEnv env;  // DISPLAY cleared
  X11Desktop desktop;
  EXPECT_FALSE(desktop.frontmost());
  EXPECT_TRUE(desktop.running().empty());
  EXPECT_FALSE(desktop.on_screen());
  EXPECT_EQ(desktop.position().error(), platform::CursorError::no_source);
  EXPECT_TRUE(desktop.displays().empty());
  EXPECT_EQ(desktop.capture_png({0, 0, 1, 1}).error(), platform::kScreenCaptureUnavailable);
  EXPECT_FALSE(desktop.allowed());
}

}  // namespace
