/*
 * Tests captures from the small rules up to whole runs of sr_capture. The first tests check pure
 * functions: names, dates, rectangles, screen areas and browser arguments. The CaptureEnv tests
 * then work in a temporary home, with a fake screen that returns a chosen PNG and a fake browser
 * that writes one. Both modes end in the same day folder, and a failed capture must leave neither
 * a picture nor a browser profile there or in the temporary folder. Tests change HOME, PATH and
 * the working folder, which belong to the whole process.
 */
#include "site_review/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "site_review/png_fixture.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"

namespace site_review::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ArgPath;
using testsupport::FakeTool;
using testsupport::slurp;
using testsupport::spill;

// Gives a fixed answer and leaves request_screen_capture to the base class, as captures here only
// need the preflight.
class Permissions final : public platform::ScreenPermissions {
 public:
  explicit Permissions(bool allowed) : allowed_(allowed) {}
  bool accessibility_trusted() override { return false; }
  bool screen_capture_allowed() override { return allowed_; }

 private:
  bool allowed_;
};

shell::WindowState scaled(double scale) {
  shell::WindowState state;
  state.scale_factor = scale;
  return state;
}

// The low byte is alpha, always opaque here. As y stays below 16, x * 16 + y differs for each
// pixel: x = 1, y = 2 gives 18, the pixel 0x000012ff. The largest value is 15 * 16 + 11 = 251, so
// it fits the one byte.
const std::string kGoodPng =
    testing::make_png(16, 12, [](std::uint32_t x, std::uint32_t y) { return (x * 16 + y) << 8 | 0xffu; });

// Looks only at the folder's direct entries, which is where the browser profiles are made.
std::vector<std::string> leftovers(const fs::path& tmp, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
  return found;
}

TEST(CaptureNames, SafeNameKeepsAsciiFileCharactersOnly) {
  // Each refused character, not each byte, becomes one underscore: "日本" is six bytes but gives
  // "__". In "../x" the slash is replaced first and the leading dots then go, leaving "_x". Dots
  // are stripped before the cut to 80: cutting "." and 90 b's first would leave only 79 b's. A
  // name of dots alone ends up empty.
  struct Case {
    std::string name, safe;
  } cases[] = {
      {"../x", "_x"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"...", ""},
      {"..", ""},
      {".hidden.", "hidden"},
      {"ünï x.png", "_n__x.png"},
      {"日本", "__"},
      {std::string("a\0b", 3), "a_b"},
      {"a b/c\\d:e", "a_b_c_d_e"},
      {"Shot-1_v2.png", "Shot-1_v2.png"},
      {"." + std::string(90, 'b') + ".", std::string(80, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.name), c.safe) << c.name;
}

TEST(CaptureNames, DatesAreTenDigitsOrHyphens) {
  // Only the length and the characters count, so ten hyphens pass; this keeps slashes and dots out
  // of a folder name but doesn't prove a calendar date.
  for (std::string date : {"2026-01-05", "----------", "1234567890"}) EXPECT_TRUE(valid_date(date)) << date;
  // The last one starts with full-width digits, which are not ASCII and so don't count as digits.
  for (std::string date : {"2026/01/01", "2026-1-01", "2026-01-1", "2026-01-051", "", "2026-01-0a", "２０26-01-01"})
    EXPECT_FALSE(valid_date(date)) << date;
}

TEST(CaptureRect, ObjectAndArrayFormsAndTheirRefusals) {
  // Unknown keys are ignored, whatever their type; "other" holds a string and the rectangle is
  // still read.
  auto rect = read_rect(core::Json::parse(R"({"x": 10, "y": 20.5, "w": 300, "h": 400, "other": "kept out"})"));
  ASSERT_TRUE(rect) << rect.error();
  EXPECT_EQ(rect->y, 20.5);
  auto array = read_rect(core::Json::parse("[10, 20.5, 300, 400]"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->x, rect->x);
  EXPECT_EQ(array->h, rect->h);

  // An array must have exactly four elements, and its errors name the field by position: the third
  // is w. Numbers in strings are not converted, and null is a wrong type rather than a missing
  // field.
  struct Case {
    const char* json;
    const char* error;
  } refused[] = {
      {"[10, 20, 300]", "invalid length 3, expected struct Rect with 4 elements"},
      {"[10, 20, 300, 400, 5]", "invalid length 5, expected struct Rect with 4 elements"},
      {R"({"x": 1, "y": 2, "w": 3})", "missing field `h`"},
      {R"({"x": 1, "y": "2", "w": 3, "h": 4})", "invalid type: string, expected f64 for y"},
      {"[1, 2, null, 4]", "invalid type: null, expected f64 for w"},
      {"\"10,20,30,40\"", "invalid type: string, expected struct Rect"},
  };
  for (const auto& c : refused) {
    auto r = read_rect(core::Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CaptureArea, PhysicalOriginOverScalePlusTheRectangleRoundedHalfAwayFromZero) {
  // The physical origin is divided by the scale, then the rectangle is added: 200 / 2 + 10.5 =
  // 110.5 gives 111, and 100 / 2 + 20.25 = 70.25 gives 70. The size is only rounded, not scaled.
  auto area = screen_area({10.5, 20.25, 800.5, 600.4}, {200, 100}, 2);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->text(), "111,70,801,600");
  // Rounding half to even would give 0, 0 and 2 for the first three values; half away from zero
  // gives -1, 1 and 3.
  area = screen_area({-0.5, 0.5, 2.5, 1.49}, {0, 0}, 1);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->text(), "-1,1,3,1");
  // A coordinate this large gives no area instead of a wrapped number.
  EXPECT_FALSE(screen_area({1e12, 0, 10, 10}, {0, 0}, 1));
}

TEST(CaptureChrome, WindowSizeClampsAndOnlyPrintableUserAgentsPass) {
  Settings s;
  // Reads the window size by its place in the argument list, so a switch added before it would
  // shift this index.
  auto size_of = [&](std::uint32_t w, std::uint32_t h) { return chrome_args(s, "P", "F", w, h, {}, "u")[6]; };
  // Width is held to 200 to 4000 and height to 200 to 6000, each on its own: 50 by 10000 becomes
  // 200 by 6000.
  EXPECT_EQ(size_of(50, 10000), "--window-size=200,6000");
  EXPECT_EQ(size_of(4000, 200), "--window-size=4000,200");
  EXPECT_EQ(size_of(4001, 199), "--window-size=4000,200");

  const std::vector<std::string> base = {"--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                                         "--no-default-browser-check", "--user-data-dir=P",
                                         "--window-size=1280,800", "--screenshot=F", "--virtual-time-budget=9000"};
  // A user agent is kept from 1 to 399 characters, from space to "~". Anything else is dropped
  // without an error, and the browser runs with its own.
  struct Case {
    std::optional<std::string> ua;
    bool kept;
  } cases[] = {{std::nullopt, false},          {"", false},
               {std::string(399, 'a'), true},  {std::string(400, 'a'), false},
               {"Mozilla/5.0 (iPhone)", true}, {"Mozilla é", false},
               {"tab\there", false},           {"~ !", true}};
  for (const auto& c : cases) {
    auto expected = base;
    if (c.kept) expected.push_back("--user-agent=" + *c.ua);
    expected.push_back("https://example.com/");
    EXPECT_EQ(chrome_args(s, "P", "F", 1280, 800, c.ua, "https://example.com/"), expected) << c.ua.value_or("<none>");
  }
  // Extra arguments follow the nine fixed ones and come before the user agent. The address stays
  // last.
  s.chrome_extra_args = {"--no-sandbox"};
  auto args = chrome_args(s, "P", "F", 1280, 800, "ua", "http://x/");
  EXPECT_EQ(args[9], "--no-sandbox");
  EXPECT_EQ(args.back(), "http://x/");
}

// A screen whose pixels are a given PNG, recording the areas asked for. While held, a
// capture does not answer until released (or 20 s have passed).
class PictureScreen final : public platform::ScreenCapture {
 public:
  std::vector<platform::DisplayInfo> displays() override { return {{1, {0, 0, 1920, 1080}, true}}; }
  core::Result<std::string> capture_png(const platform::Rect& area) override {
    std::unique_lock lock(mutex_);
    // The area is noted before the wait, so a capture that hangs still counts as asked for.
    areas_.push_back(area);
    // Waiting gives up the mutex, so hold() and areas() can run on the test's thread meanwhile.
    // The predicate also covers a release that came before the wait began.
    released_.wait_for(lock, 20s, [&] { return !held_; });
    if (png.empty()) return core::fail("the screen went away");
    return png;
  }
  // The permission follows the picture: an empty `png` means both not allowed and failing, and one
  // assignment changes both.
  bool allowed() override { return !png.empty(); }
  // The inner block ends the lock before the notification, so the woken capture can take the mutex
  // at once.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }
  std::vector<platform::Rect> areas() {
    std::lock_guard lock(mutex_);
    return areas_;
  }
  std::string png;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<platform::Rect> areas_;
};

class CaptureEnv : public testsupport::IsolatedTest {
 protected:
  // The extra search folders are emptied so that tools installed on the machine are not found. The
  // origin is in physical pixels: at the window's scale of 2, {200, 100} is the point 100, 50.
  CaptureEnv() {
    settings.path_before.clear();
    settings.path_after.clear();
    settings.permissions = std::make_shared<Permissions>(true);
    settings.screen_timeout = 2s;
    settings.chrome_timeout = 2s;
    window->set_origin_probe([] { return shell::DesktopPoint{200, 100}; });
  }

  fs::path day() const { return env.home() / "Projects/site-review/sessions/2026-01-05"; }

  // Width, height and user agent are left empty, as screen mode takes its size from the rectangle;
  // the chrome request below does the reverse.
  CaptureRequest screen(std::string name = "shot") const {
    return {"2026-01-05", std::move(name), "screen", Rect{10.5, 20.25, 800.5, 600.4}, "https://example.com/", 0, 0, {}};
  }
  CaptureRequest chrome(std::string url) const {
    return {"2026-01-05", "page", "chrome", std::nullopt, std::move(url), 1280, 800, std::nullopt};
  }

  Settings settings;
  std::shared_ptr<PictureScreen> screen_pixels = std::make_shared<PictureScreen>();
  // The window must stay declared above the view: members are initialised in this order, and the
  // view is built from it. Both exist before the constructor's body sets the origin probe.
  std::shared_ptr<shell::Window> window = std::make_shared<shell::Window>("main", scaled(2));
  std::shared_ptr<shell::WebView> view = std::make_shared<shell::WebView>("main", window, "tolvekos://localhost/");
};

TEST_F(CaptureEnv, HomeAndSearchPath) {
  // Fresh settings, as the fixture has emptied the folders put before and after PATH.
  Settings defaults;
  ::unsetenv("PATH");
  // An unset PATH still takes its place in the list, as the empty entry between the two colons.
  EXPECT_EQ(login_path(defaults), "/opt/homebrew/bin:/usr/local/bin:" + (env.home() / ".local/bin").string() +
                                      "::/usr/bin:/bin:/usr/sbin:/sbin");
  ::setenv("HOME", "", 1);
  // An empty HOME is used as it stands and gives a relative path; only an unset one makes home()
  // look elsewhere.
  EXPECT_EQ(sessions_root(), "Projects/site-review/sessions");
  ::unsetenv("HOME");
  EXPECT_TRUE(sessions_root().is_absolute());
  // Going up three levels undoes "Projects/site-review/sessions" and must give home() again.
  EXPECT_EQ(sessions_root().parent_path().parent_path().parent_path(), home());
  EXPECT_NE(home(), "");
}

TEST_F(CaptureEnv, WhichFindsRegularExecutablesInAbsoluteEntriesOnly) {
  // A tool in the working folder, reachable through an empty or relative entry: never found.
  fs::create_directories(env.root() / "rel");
  spill(env.root() / "here", "#!/bin/sh\n");
  spill(env.root() / "rel/here", "#!/bin/sh\n");
  // Folders usually carry execute bits too, so testing the bits alone would accept this one.
  fs::create_directories(env.bin() / "folder");
  spill(env.tmp() / "target", "#!/bin/sh\n");
  fs::permissions(env.tmp() / "target", fs::perms(0755));
  fs::create_symlink(env.tmp() / "target", env.bin() / "linked");
  ASSERT_EQ(::chdir(env.root().c_str()), 0);
  ::setenv("PATH", (":rel:" + env.bin().string()).c_str(), 1);
  EXPECT_EQ(which(settings, "here"), std::nullopt);
  EXPECT_EQ(which(settings, "folder"), std::nullopt);
  // The answer is the link's own path, not its target's.
  EXPECT_EQ(which(settings, "linked"), env.bin() / "linked");  // a link to an executable
  // The login path's ~/.local/bin comes first, but only an executable there counts.
  fs::create_directories(env.home() / ".local/bin");
  // This file comes earlier in the search but isn't executable, so the search goes on to the next
  // folder instead of stopping.
  spill(env.home() / ".local/bin/linked", "first");
  EXPECT_EQ(which(settings, "linked"), env.bin() / "linked");
  fs::permissions(env.home() / ".local/bin/linked", fs::perms(0755));
  EXPECT_EQ(which(settings, "linked"), env.home() / ".local/bin/linked");
}

TEST_F(CaptureEnv, RunReportsOutcomeStderrTailAndStartFailures) {
  FakeTool tool(env.bin(), "tool");
  // The output has 700 characters and the last 600 are kept: 300 y's, the "é" and 299 z's. As "é"
  // takes two bytes, a cut counted in bytes would lose one y.
  tool.prints_to_stderr(std::string(100, 'x') + std::string(300, 'y') + "é" + std::string(299, 'z')).exits(2);
  auto out = run(settings, tool.path(), {"a"}, 5s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->succeeded);
  EXPECT_EQ(out->stderr_tail, std::string(300, 'y') + "é" + std::string(299, 'z'));

  // Output that isn't valid UTF-8 gives an empty tail, but the run itself still counts as a
  // success.
  tool.prints_to_stderr("\xff\xfe bad").exits(0);
  out = run(settings, tool.path(), {}, 5s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->succeeded);
  EXPECT_EQ(out->stderr_tail, "");

  tool.sleeps(30s);
  // Running out of time is an outcome with `succeeded` false, not an error. An error means the
  // program never started, as with the missing one below.
  out = run(settings, tool.path(), {}, 200ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->succeeded);

  auto missing = run(settings, (env.bin() / "nothing").string(), {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (env.bin() / "nothing").string() + ": No such file or directory (os error 2)");
}

TEST_F(CaptureEnv, InsideSessionsResolvesLinksAndRelativePaths) {
  const fs::path root = env.home() / "Projects/site-review/sessions";
  EXPECT_FALSE(inside_sessions(root));  // no root yet
  fs::create_directories(root / "2026-01-05");
  spill(root / "2026-01-05/a.png", "x");
  spill(env.tmp() / "secret.png", "x");
  fs::create_symlink(env.tmp() / "secret.png", root / "2026-01-05/out.png");
  // The opposite link: it lies outside but leads inside, and is accepted because only the resolved
  // place counts.
  fs::create_symlink(root / "2026-01-05/a.png", env.tmp() / "in.png");

  EXPECT_EQ(inside_sessions(root).value_or(""), root);
  EXPECT_EQ(inside_sessions(root / "2026-01-05/../2026-01-05/a.png").value_or(""), root / "2026-01-05/a.png");
  EXPECT_EQ(inside_sessions(env.tmp() / "in.png").value_or(""), root / "2026-01-05/a.png");
  EXPECT_EQ(inside_sessions(root / "2026-01-05/out.png").error(), kOutside);
  // The text begins with the root, yet it resolves to the root's parent.
  EXPECT_EQ(inside_sessions(root / "..").error(), kOutside);
  // A path must exist to be resolved, so this one fails with the system's message before the root
  // is compared.
  EXPECT_EQ(inside_sessions(env.home() / "Projects/site-review/sessions-2").error(),
            "No such file or directory (os error 2)");
  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(inside_sessions("2026-01-05/a.png").value_or(""), root / "2026-01-05/a.png");
}

TEST_F(CaptureEnv, PicturesThatAreFlatTransparentOrUnreadableAreRefused) {
  // Pixels count by what is visible: two fully transparent colours are the same, while one
  // half-transparent dot makes a difference. A difference of one in a single channel is enough. A
  // picture one pixel wide is refused even though its two colours differ.
  struct Case {
    std::string name;
    std::string bytes;
    bool usable;
  } cases[] = {
      {"one differing pixel", kGoodPng, true},
      {"flat white", testing::flat_png(50, 40, 0xffffffff), false},
      {"all transparent but for colour", testing::one_dot_png(5, 5, 0x00000000, 0xff000000), false},
      {"transparent page, one visible dot", testing::one_dot_png(5, 5, 0xffffff00, 0x00000080), true},
      {"one pixel wide", testing::make_png(1, 5, [](auto, auto y) { return y ? 0xff0000ffu : 0x00ff00ffu; }), false},
      {"two by two", testing::one_dot_png(2, 2, 0x000000ff, 0x010000ff), true},
      {"truncated", kGoodPng.substr(0, kGoodPng.size() / 2), false},
      {"not a picture", "GIF89a", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_picture(c.bytes), c.usable) << c.name;
    spill(env.tmp() / "c.png", c.bytes);
    EXPECT_EQ(validate_capture(env.tmp() / "c.png").has_value(), c.usable) << c.name;
    // A refused file is deleted by the check itself, so callers have nothing to clean up.
    EXPECT_EQ(fs::exists(env.tmp() / "c.png"), c.usable) << c.name;
  }
  // A missing file gets the same error as an empty picture, which covers a browser that ends
  // without writing one.
  EXPECT_EQ(validate_capture(env.tmp() / "missing.png").error(), kEmptyPicture);
}

TEST_F(CaptureEnv, ScreenModeTakesTheWindowAreaFromTheDesktop) {
  settings.shooter = desktop_shooter(screen_pixels);
  // Permission now comes from the fake screen, which denies it until a picture is set.
  settings.permissions = platform::permissions_of(nullptr, screen_pixels);
  EXPECT_EQ(sr_capture(settings, view, screen()).error(), kScreenPermission);

  screen_pixels->png = kGoodPng;
  // The name is cleaned before ".png" is added: "../shot" becomes "_shot", so the file stays in
  // the day folder.
  auto path = sr_capture(settings, view, screen("../shot"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (day() / "_shot.png").string());
  EXPECT_EQ(slurp(*path), kGoodPng);
  EXPECT_EQ(screen_pixels->areas().back(), (platform::Rect{111, 70, 801, 600}));
}

TEST_F(CaptureEnv, ScreenModeFailuresLeaveNoCapture) {
  settings.shooter = desktop_shooter(screen_pixels);
  // The second case starts with a good picture and is refused for its size alone. An empty `png`
  // makes the screen fail, while the last case has a good picture that comes too late.
  struct Case {
    std::string name;
    std::string png;
    const char* error;
  } cases[] = {
      {"flat picture", testing::flat_png(64, 48, 0x336699ff), kEmptyPicture},
      {"over 25 MB", kGoodPng + std::string(25'000'000, '\0'), kEmptyPicture},
      {"not a picture", "GIF89a", kEmptyPicture},
      {"no screen", "", kScreenFailed},
      {"screen hangs", kGoodPng, kScreenFailed},
  };
  for (const auto& c : cases) {
    // Short only where the screen hangs: a loaded machine may take long to write 25 MB.
    settings.screen_timeout = c.name == "screen hangs" ? 300ms : 30s;
    screen_pixels->png = c.png;
    // The hold must be set before the capture starts, and it outlasts the 300 ms allowed.
    screen_pixels->hold(c.name == "screen hangs");
    spill(day() / "shot.png", kGoodPng);  // an earlier capture of the name is gone too
    auto path = sr_capture(settings, view, screen());
    // Releasing lets the waiting capture finish now instead of after its own 20 s limit.
    screen_pixels->hold(false);
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(day() / "shot.png")) << c.name;
  }
  // The picture the hung screen gave at last is not written afterwards.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(day() / "shot.png"));
}

TEST_F(CaptureEnv, RefusalsInTheirOrder) {
  screen_pixels->png = kGoodPng;
  settings.shooter = desktop_shooter(screen_pixels);
  auto pane = std::make_shared<shell::WebView>("browser-pane", window, "https://example.com/");
  // This window has no origin probe, so its place on the desktop can't be found.
  auto headless = std::make_shared<shell::WebView>(
      "main", std::make_shared<shell::Window>("main", shell::WindowState{}), "tolvekos://localhost/");
  // The probe is set here so that the window is found and the scale of 0 is what gets refused;
  // dividing the origin by it would be meaningless.
  auto unscaled_window = std::make_shared<shell::Window>("main", scaled(0));
  unscaled_window->set_origin_probe([] { return shell::DesktopPoint{}; });
  auto unscaled = std::make_shared<shell::WebView>("main", unscaled_window, "tolvekos://localhost/");
  // A copy, so the permission is the only thing that differs from the other rows.
  Settings denied = settings;
  denied.permissions = std::make_shared<Permissions>(false);

  // Starts from a request that would succeed and changes one part, so the error can be put down to
  // that change.
  auto with = [&](auto change) {
    CaptureRequest r = screen();
    change(r);
    return r;
  };
  // The mode is matched with its case, so "Screen" is unknown. A width of 0.5 is refused although
  // rounding half away from zero would make it 1.
  struct Case {
    const Settings* settings;
    std::shared_ptr<shell::WebView> caller;
    CaptureRequest request;
    const char* error;
  } cases[] = {
      {&settings, pane, screen(), kNotMainView},
      {&settings, nullptr, screen(), kNotMainView},
      {&settings, view, with([](auto& r) { r.mode = "Screen"; }), kChooseMode},
      {&settings, view, with([](auto& r) { r.date = "2026/01/05"; }), kNoSession},
      {&settings, view, with([](auto& r) { r.date = "2026-1-05"; }), kNoSession},
      {&denied, view, screen(), kScreenPermission},
      {&settings, view, with([](auto& r) { r.rect.reset(); }), kNoArea},
      {&settings, view, with([](auto& r) { r.rect->w = 0.5; }), kNoVisibleArea},
      {&settings, view, with([](auto& r) { r.rect->x = std::nan(""); }), kNoVisibleArea},
      {&settings, headless, screen(), kNoWindow},
      {&settings, unscaled, screen(), kNoScale},
  };
  for (const auto& c : cases) {
    auto path = sr_capture(*c.settings, c.caller, c.request);
    ASSERT_FALSE(path) << c.error;
    EXPECT_EQ(path.error(), c.error);
  }
  // No refused request got as far as reading the screen.
  EXPECT_TRUE(screen_pixels->areas().empty());
}

TEST_F(CaptureEnv, ChromeModeRefusesAddressesItCannotCapture) {
  // Text that starts with "-" must never reach the browser, which would take it for a switch. A
  // password without a user name counts as credentials too. The last address passes these checks,
  // so loopback is allowed, and fails only for want of a browser.
  struct Case {
    std::string url;
    const char* error;
  } cases[] = {
      {"not a url", kBadAddress},
      {"-flag=http://x/", kBadAddress},
      {"--headless http://x/", kBadAddress},
      {"https://user@example.com/", kBadAddressOrCredentials},
      {"https://user:pw@example.com/", kBadAddressOrCredentials},
      {"https://:pw@example.com/", kBadAddressOrCredentials},
      {"ftp://example.com/", kBadAddressOrCredentials},
      {"file:///etc/passwd", kBadAddressOrCredentials},
      {"javascript:alert(1)", kBadAddressOrCredentials},
      {"http://127.0.0.1:1/", kNoChrome},
  };
  settings.chrome = (env.root() / "no-chrome").string();
  for (const auto& c : cases) {
    auto path = sr_capture(settings, view, chrome(c.url));
    ASSERT_FALSE(path) << c.url;
    EXPECT_EQ(path.error(), c.error) << c.url;
  }
}

TEST_F(CaptureEnv, ChromeModeRunsTheBrowserInAPrivateProfileItRemoves) {
  FakeTool browser(env.bin(), "chrome");
  settings.chrome = browser.path();
  // The fake finds its output path in the argument that starts with this prefix, just as the real
  // browser does.
  browser.writes_file(ArgPath::prefixed("--screenshot="), kGoodPng);
  auto path = sr_capture(settings, view, chrome("https://example.com/a?b"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (day() / "page.png").string());
  ASSERT_EQ(browser.calls().size(), 1u);
  const auto argv = browser.calls()[0].argv;
  // Nine fixed arguments and the address; this request adds no user agent and the settings no
  // extras.
  ASSERT_EQ(argv.size(), 10u);
  // The browser writes straight to the final path, so a bad picture has to be removed from there
  // afterwards.
  EXPECT_EQ(argv[7], "--screenshot=" + *path);
  EXPECT_EQ(argv.back(), "https://example.com/a?b");
  // The process id in the name keeps two running programs from sharing a profile; the part after
  // the last hyphen isn't checked.
  const std::string profile_prefix = "--user-data-dir=" + (env.tmp() / ("qv-chrome-" + std::to_string(::getpid()) + "-")).string();
  EXPECT_TRUE(argv[5].starts_with(profile_prefix)) << argv[5];
  EXPECT_EQ(leftovers(env.tmp(), "qv-chrome-"), std::vector<std::string>{});

  // The order matters: the white page stays the fake's output for the later rows, and the last row
  // takes away the right to execute, which nothing restores.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const char* error;
  } failures[] = {
      {"render fails", [&] { browser.exits(1); }, kChromeFinish},
      {"white page", [&] { browser.no_file_actions().writes_file(ArgPath::prefixed("--screenshot="), testing::flat_png(20, 20, 0xffffffff)); },
       kEmptyPicture},
      {"hangs", [&] { browser.sleeps(60s); }, kChromeFinish},
      {"cannot start", [&] { fs::permissions(browser.path(), fs::perms::owner_read); }, kChromeStart},
  };
  settings.chrome_timeout = 300ms;
  for (const auto& c : failures) {
    // Undoes the exit status and the sleep of the row before, so each failure has one cause.
    browser.exits(0).sleeps(0ms);
    c.arrange();
    auto failed = sr_capture(settings, view, chrome("https://example.com/"));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.error) << c.name;
    // The successful run above left page.png, so its absence after the first failure also shows
    // that an old capture doesn't survive.
    EXPECT_FALSE(fs::exists(day() / "page.png")) << c.name;
    EXPECT_EQ(leftovers(env.tmp(), "qv-chrome-"), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(CaptureEnv, ChromiumRendersALoopbackPage) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  testsupport::HttpServer server;
  // The yellow heading on blue gives differing pixels; the white page below has none and must be
  // refused.
  server.raw().Get("/blue", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body style='background:#3366cc'><h1 style='color:#ff0'>Review me</h1></body></html>",
                    "text/html");
  });
  server.raw().Get("/white", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body style='background:#fff'></body></html>", "text/html");
  });
  settings.chrome = "/usr/bin/chromium";
  settings.chrome_timeout = 60s;
  // The sandbox refuses to start as root; the other switches keep it off the closed network.
  if (::geteuid() == 0) settings.chrome_extra_args.push_back("--no-sandbox");
  for (const char* quiet : {"--disable-background-networking", "--disable-component-update", "--disable-sync"})
    settings.chrome_extra_args.push_back(quiet);

  auto path = sr_capture(settings, view, chrome(server.url("/blue")));
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(usable_picture(slurp(*path)));
  // Uses the same name as the blue page, so the refusal must also remove that earlier capture.
  auto white = sr_capture(settings, view, chrome(server.url("/white")));
  ASSERT_FALSE(white);
  EXPECT_EQ(white.error(), kEmptyPicture);
  EXPECT_FALSE(fs::exists(day() / "page.png"));
  EXPECT_EQ(leftovers(env.tmp(), "qv-chrome-"), std::vector<std::string>{});
}

TEST_F(CaptureEnv, WritePngTakesADataUrlOrBareBase64) {
  const std::string b64 = core::base64_encode(kGoodPng);
  // The dot inside "a1.marked" stays and ".png" is added after it.
  auto path = sr_write_png("2026-01-05", "a1.marked", "data:image/png;base64," + b64);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (day() / "a1.marked.png").string());
  EXPECT_EQ(slurp(*path), kGoodPng);
  // Line breaks and spaces around the base64 are trimmed before decoding.
  EXPECT_TRUE(sr_write_png("2026-01-05", "bare", " \n" + b64 + "\n"));

  // One byte too few: at least 100 are needed, and the last check below passes with exactly 4 +
  // 96. The GIF row is long enough at 204 bytes but lacks the letters "PNG" after its first byte.
  std::string short_png = kGoodPng.substr(0, 99);
  struct Case {
    std::string date, b64, error;
  } cases[] = {
      {"2026/01/05", b64, kBadDate},
      {"2026-01-05", core::base64_encode(short_png), kNotPng},
      {"2026-01-05", core::base64_encode("x" + std::string("GIF") + std::string(200, 'x')), kNotPng},
      {"2026-01-05", "data:image/png;base64,@@@@", ""},
  };
  for (const auto& c : cases) {
    auto r = sr_write_png(c.date, "x", c.b64);
    ASSERT_FALSE(r) << c.b64.substr(0, 30);
    // Where no exact text is given, the message only has to mention base64, as its details come
    // from the decoder.
    if (!c.error.empty()) EXPECT_EQ(r.error(), c.error);
    else EXPECT_NE(r.error().find("base64"), std::string::npos) << r.error();
  }
  // Only the PNG signature's letters are looked at, not its first byte.
  EXPECT_TRUE(sr_write_png("2026-01-05", "x", core::base64_encode("?PNG" + std::string(96, '\0'))));
}

}  // namespace
}  // namespace site_review::capture
