// Screenshots over a fake screen, a fake window list and a capture tool written by the test.

#include "computer_use/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "computer_use/audit.h"
#include "computer_use/input.h"
#include "computer_use/settings.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "core/base64.h"
#include "core/png.h"
#include "platform/testing/fake_desktop.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace computer_use {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A flat RGB picture, every byte 200; tests that use it look at sizes, not content.
std::string png_of(std::uint32_t width, std::uint32_t height) {
  core::Image image{.width = width, .height = height, .channels = 3, .pixels = {}};
  image.pixels.assign(std::size_t{width} * height * 3, 200);
  return core::png_encode(image).value();
}

// Each test gets its own fakes, clock and capture tool. Captures and trust are process-wide, so
// set-up and tear-down both begin with a stop.
class Screenshots : public testsupport::IsolatedTest {
 public:
  void SetUp() override {
    screen->set_displays({{.id = 1, .bounds = {0, 0, 1920, 1080}, .main = true},
                          {.id = 2, .bounds = {1920, 0, 1280, 1024}, .main = false}});
    // Window 8 lies on the second display, and window 9 has no bounds, to reach that error.
    windows->set(std::vector<platform::WindowInfo>{{.id = 7, .owner = 100, .bounds = platform::Rect{10, 20, 1000, 500}},
                                                   {.id = 8, .owner = 100, .bounds = platform::Rect{2000, 0, 400, 300}},
                                                   {.id = 9, .owner = 100, .bounds = std::nullopt}});
    set_services({.windows = windows, .permissions = perms, .capture = screen});
    tool = fs::path(std::getenv("TMPDIR")) / "capture-tool";
    set_settings({.screencapture = tool});
    Timing t;
    // Time moves only when the code sleeps, so a capture time-out costs a number of short polls
    // instead of its real length.
    t.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a real child needs real time to run
    };
    t.now = [this] { return now; };
    set_timing(t);
    stop_now();
    // The epoch is read after the stop, so the trust belongs to the epoch the test runs in.
    ASSERT_TRUE(mac::grant_trust(epoch()));
  }
  void TearDown() override {
    stop_now();
    // The timing functions capture `this` and must be replaced before the fixture is destroyed.
    set_timing({});
    set_settings({});
  }

  // The capture tool: a shell script that runs `body` with the last argument as $out.
  void tool_does(const std::string& body) {
    // The empty loop leaves the last argument, the output path, in $out. The arguments are saved
    // in one line before the body runs, so they can be checked even when the body fails.
    testsupport::spill(tool, "#!/bin/sh\nfor out; do :; done\necho \"$@\" > \"" + args_file().string() + "\"\n" + body +
                                 "\n");
    ::chmod(tool.c_str(), 0755);
  }
  fs::path args_file() const { return tool.string() + ".args"; }

  // Finds folders by their prefix on disk, independently of the list the code keeps.
  std::vector<fs::path> capture_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(std::getenv("TMPDIR")))
      if (entry.path().filename().string().starts_with("tolvekos-capture-")) out.push_back(entry.path());
    return out;
  }

  std::shared_ptr<platform::FakeScreenCapture> screen = std::make_shared<platform::FakeScreenCapture>();
  std::shared_ptr<platform::FakeWindowList> windows = std::make_shared<platform::FakeWindowList>();
  std::shared_ptr<platform::FakePermissions> perms = std::make_shared<platform::FakePermissions>();
  Timing::Clock::time_point now{};
  fs::path tool;
};

TEST_F(Screenshots, ArgumentsAndWindowsAreCheckedBeforeAnythingIsCreated) {
  struct Case {
    std::optional<std::uint32_t> window, width;
    std::string error;
  };
  // 63 and 4097 lie just outside the allowed widths; their neighbours 64 and 4096 are accepted
  // further down. Window 42 is not in the list.
  const Case cases[] = {
      {0, std::nullopt, kWindowIdZero},        {std::nullopt, 63, kMaxWidthRange},
      {std::nullopt, 4097, kMaxWidthRange},    {42, std::nullopt, kWindowUnavailable},
      {9, std::nullopt, kNoWindowBounds},
  };
  for (const auto& c : cases) EXPECT_EQ(screenshot_command(c.window, c.width).error(), c.error);
  // Stands for a list that could not be read, which gives a different error from a list without
  // the window.
  windows->set(std::nullopt);
  EXPECT_EQ(screenshot_command(7, std::nullopt).error(), kNoWindowMetadata);
  // Must come before the accepted calls below, since those do create folders.
  EXPECT_TRUE(capture_folders().empty());

  for (std::uint32_t width : {64u, 4096u}) EXPECT_TRUE(screenshot_command(std::nullopt, width)) << width;

  perms->capture = false;
  EXPECT_EQ(screenshot_command(std::nullopt, std::nullopt).error(), kNeedScreenRecording);
  // The newest entry comes first: the outcome, then the request. A refused call is logged twice
  // like any other.
  auto log = read_log(2).value();
  EXPECT_NE(log[0].find("\"rejected_or_stopped\""), std::string::npos);
  EXPECT_NE(log[1].find("\"requested\""), std::string::npos);
}

TEST_F(Screenshots, TheResultDescribesThePngReturnedAndStored) {
  // The window is 1000 wide, under the default of 1440, so it is not scaled and one pixel is one
  // point.
  auto shot = screenshot_command(7, std::nullopt);
  ASSERT_TRUE(shot) << shot.error();
  const Json& r = *shot;
  EXPECT_EQ(r["note"], kNotePrimary);
  EXPECT_EQ(r["width"], 1000);
  EXPECT_EQ(r["height"], 500);
  EXPECT_EQ(r["scaleX"], 1.0);
  EXPECT_EQ(r["windowId"], 7);
  EXPECT_EQ(r["displayId"], 1);
  EXPECT_EQ(r["captureFrame"], (Json{{"height", 500.0}, {"width", 1000.0}, {"x", 10.0}, {"y", 20.0}}));
  EXPECT_EQ(r["bounds"], r["captureFrame"]);
  EXPECT_EQ(r["coordinateSpace"], kCoordinateSpace);
  // 24 random bytes written as hex digits.
  EXPECT_EQ(r["id"].get<std::string>().size(), 48u);
  // Position 1 is right after the opening brace, so "at" is the first member, ahead of "bounds".
  EXPECT_EQ(core::dump_compact(r).find("\"at\""), 1u);  // members in key order

  const std::string prefix = "data:image/png;base64,";
  const std::string ref = r["imageRef"];
  ASSERT_TRUE(ref.starts_with(prefix));
  const auto bytes = core::base64_decode(ref.substr(prefix.size())).value();
  const auto png = core::png_decode(bytes).value();
  EXPECT_EQ(png.width, 1000u);
  EXPECT_EQ(png.height, 500u);
  const fs::path path = r["path"].get<std::string>();
  // The file and the data URL must hold the same bytes, not merely the same picture.
  EXPECT_EQ(testsupport::slurp(path), bytes);
  EXPECT_EQ(testsupport::mode_of(path), 0600u);
  EXPECT_EQ(testsupport::mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(path.parent_path().filename().string(), "tolvekos-capture-" + r["id"].get<std::string>());

  // Half the pixels for the same 1000 points, so each pixel now spans two points.
  auto half = screenshot_command(7, 500).value();
  EXPECT_EQ(half["width"], 500);
  EXPECT_EQ(half["height"], 250);
  EXPECT_EQ(half["scaleX"], 2.0);

  // A window on the second display; the main display itself.
  EXPECT_EQ(screenshot_command(8, std::nullopt).value()["displayId"], 2);
  // 1920x1080 is wider than the default and comes down to 1440x810.
  auto display = screenshot_command(std::nullopt, std::nullopt).value();
  EXPECT_EQ(display["windowId"], nullptr);
  EXPECT_EQ(display["width"], 1440);
  EXPECT_EQ(display["height"], 810);
  EXPECT_DOUBLE_EQ(display["scaleX"].get<double>(), 1920.0 / 1440);
}

TEST_F(Screenshots, TheToolTakesOverWhenTheScreenCannotBeRead) {
  // Makes the direct reading fail at once, so every call below goes through the tool.
  screen->set_picture([](const platform::Rect&) -> core::Result<std::string> { return core::fail("no"); });
  const auto fixture = fs::path(std::getenv("TMPDIR")) / "wide.png";
  // Twice the window's size in points, as on a display with two pixels per point.
  testsupport::spill(fixture, png_of(2000, 1000));
  tool_does("cp '" + fixture.string() + "' \"$out\"");
  auto shot = screenshot_command(7, std::nullopt);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["note"], kNoteFallback);
  EXPECT_EQ((*shot)["width"], 1440);
  EXPECT_EQ((*shot)["height"], 720);
  // The scale comes from the frame's 1000 points and not from the 2000 pixels the tool delivered.
  EXPECT_DOUBLE_EQ((*shot)["scaleX"].get<double>(), 1000.0 / 1440);
  // The path the tool was given is also the final one: its output is read, removed and replaced by
  // the scaled picture.
  EXPECT_EQ(testsupport::slurp(args_file()), "-x -t png -o -l7 " + (*shot)["path"].get<std::string>() + "\n");
  ASSERT_TRUE(screenshot_command(std::nullopt, std::nullopt));
  EXPECT_TRUE(testsupport::slurp(args_file()).starts_with("-x -t png -m "));
  // Deletes the two captures made so far, so that the checks below can expect no folder at all.
  // Trust has to be granted again afterwards.
  stop_now();
  ASSERT_TRUE(mac::grant_trust(epoch()));

  struct Case {
    std::string body;
    std::string error;
  };
  // In turn: a failing exit although a file was written, a good exit with a file that is no PNG,
  // and a tool that hangs. There, exec replaces the shell, so the kill reaches the sleep itself.
  const Case cases[] = {
      {"echo junk > \"$out\"; exit 1", kFallbackFailed},
      {"echo junk > \"$out\"", kInvalidPng},
      {"echo partial > \"$out\"; exec sleep 30", kFallbackCancelled},
  };
  for (const auto& c : cases) {
    tool_does(c.body);
    EXPECT_EQ(screenshot_command(7, std::nullopt).error(), c.error) << c.body;
    // The guard must remove the folder after each kind of failure.
    EXPECT_TRUE(capture_folders().empty()) << c.body;
  }
  fs::remove(tool);
  EXPECT_EQ(screenshot_command(7, std::nullopt).error(), kFallbackStart);
}

TEST_F(Screenshots, EightAreKeptAndAStopDeletesThem) {
  std::vector<fs::path> paths;
  // One more than is kept, at the smallest width to stay quick.
  for (int i = 0; i < 9; ++i) paths.push_back(screenshot_command(7, 64).value()["path"].get<std::string>());
  // Looks at the folder, since removing only the file would leave an empty one behind.
  EXPECT_FALSE(fs::exists(paths[0].parent_path()));
  EXPECT_TRUE(fs::exists(paths[1]));
  // Entries 1 to 8 remain, oldest first.
  EXPECT_EQ(retained_captures(), std::vector<fs::path>(paths.begin() + 1, paths.end()));
  EXPECT_EQ(capture_folders().size(), 8u);
  stop_now();
  EXPECT_TRUE(capture_folders().empty());
  EXPECT_TRUE(retained_captures().empty());
}

TEST_F(Screenshots, AStopDuringTheCaptureLeavesNothing) {
  // The stop comes while the screen is being read, and the picture returned is valid, so only the
  // stop checks can reject it.
  screen->set_picture([](const platform::Rect& area) -> core::Result<std::string> {
    stop_now();
    return png_of(static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height));
  });
  // The worker reports a cancelled capture, but the caller sees this error whether the waiting
  // loop or the tool's first check notices the stop.
  EXPECT_EQ(screenshot_command(7, std::nullopt).error(), kNotTrusted);
  EXPECT_TRUE(capture_folders().empty());
  EXPECT_TRUE(retained_captures().empty());
}

}  // namespace
}  // namespace computer_use
