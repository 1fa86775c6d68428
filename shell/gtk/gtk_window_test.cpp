// The real program in a real window under Xvfb: the page loads from the embedded assets,
// calls commands and receives an event over the bridge, cannot call a refused command, a
// second launch hands its link over, and a page of another origin cannot call the
// application's commands. Saves a screenshot of the window.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/png.h"
#include "tests/support/xvfb.h"
#include "tests/support/env.h"
#include "tests/support/http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist yet reads as empty text rather than as an error, which lets the
// polling helpers below start before the program has created its output.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The JSON after the first "[page-script] <prefix>..." line, waiting up to `wait`.
std::optional<core::Json> page_result(const fs::path& stderr_file, const std::string& prefix,
                                      std::chrono::seconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  const std::string marker = "[page-script] " + prefix;
  while (std::chrono::steady_clock::now() < until) {
    // The whole file is read again on each pass, so a line that was still being written last time
    // is seen complete.
    std::istringstream lines(read_text(stderr_file));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(marker)) continue;
      auto space = line.find(' ', marker.size());
      if (space == std::string::npos) continue;
      // A line caught half written does not parse; it is passed over here and tried again on the
      // next pass.
      auto parsed = core::parse_strict(line.substr(space + 1));
      if (parsed) return *parsed;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Polls like page_result, but for text anywhere in the file. A timeout gives false instead of
// failing, so the caller can print what the file held.
bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (read_text(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Runs the page script's two halves: the program's own page, then (after a deep link) a page
// of another origin that tries the bridge by hand.
std::string probe_script(const std::string& remote_url) {
  // The script runs anew after each page load, and the protocol picks the half. The first half
  // returns its result but leaves a deep-link listener behind; when a link arrives, that listener
  // navigates away, and the load of the new page runs the second half. The remote address goes in
  // as dumped JSON, which is also a quoted JavaScript string.
  return R"JS(
if (location.protocol === 'tolvekos:') {
  const t = window.__TOLVEKOS__;
  // app.js's own calls first: wait until its last one has answered.
  for (let i = 0; i < 200 && !/app_log/.test(document.getElementById('log').textContent); i++)
    await new Promise((r) => setTimeout(r, 50));
  const name = await t.invoke('plugin:app|name');
  // A record's members in the order the program wrote them.
  const statusKeys = Object.keys(await t.invoke('computer_use_status'));
  let refused = null;
  try { await t.invoke('plugin:shell|execute', {program: 'sh'}); } catch (e) { refused = e.message; }
  const got = await new Promise((resolve) => {
    t.listen('probe-echo', (e) => resolve(e.payload));
    t.invoke('plugin:event|emit', {event: 'probe-echo', payload: {n: 42}});
  });
  document.body.dataset.probe = JSON.stringify(got);
  const state = {pill: document.getElementById('bridge').dataset.state,
                 name: document.getElementById('name').textContent, probe: document.body.dataset.probe};
  await t.invoke('app_log', {line: 'probe state ' + JSON.stringify(state)});
  t.listen('deep-link://new-url', (e) => {
    location.href = )JS" + core::dump_compact(core::Json(remote_url)) + R"JS( + '?link=' + encodeURIComponent(e.payload[0]);
  });
  return {name, statusKeys, refused, got, state};
}
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvekos;
const out = {bridge: typeof window.__TOLVEKOS__, search: location.search};
if (h) {
  const call = async (message) => JSON.parse(await h.postMessage(message));
  out.appLog = await call({id: 1, cmd: 'app_log', args: {line: 'remote page wrote this'}});
  out.appName = await call({id: 2, cmd: 'plugin:app|name', args: {}});
}
return out;
)JS";
}

TEST(GtkWindow, RealProgramInAWindowUnderXvfb) {
  // Locals are destroyed in reverse order, so the program started below goes before its display,
  // and the display before this environment.
  testsupport::IsolatedEnv env;
  const fs::path out_dir = fs::path(TOLVEKOS_TEST_OUTPUT) / "gtk_window";
  fs::create_directories(out_dir);

  xvfbtest::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";

  testsupport::HttpServer remote;
  remote.raw().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>elsewhere</title><p>another origin</p>", "text/html");
  });

  const fs::path runtime = env.root() / "run";
  fs::create_directories(runtime);
  // Replacing the mode, not adding to it, removes whatever group and other bits the umask left; a
  // runtime folder is expected to be its owner's alone.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path script = env.root() / "probe.js";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the program starts.
  std::ofstream(script) << probe_script(remote.url("/elsewhere"));

  // Both launches get this same environment. The instance file checked further down lies in this
  // runtime folder, so a second launch with another folder would not meet the first.
  const std::vector<std::string> child_env = {
      "DISPLAY=" + xvfb.display(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "TOLVEKOS_PAGE_SCRIPT=" + script.string(),
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
      "GTK_A11Y=none",
      // Software rendering that X can read back for the screenshot.
      "GSK_RENDERER=cairo",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "WAYLAND_DISPLAY=",
      std::string("LSAN_OPTIONS=suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS,
  };
  const fs::path first_err = out_dir / "first.stderr";
  auto program = xvfbtest::Child::start({TOLVEKOS_BINARY}, child_env, first_err.string());
  std::cout << "program output: " << first_err << std::endl;

  // The program's own page: calls, a refused call and an event.
  auto local = page_result(first_err, "tolvekos://localhost/", 90s);
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(local) << read_text(first_err);
  EXPECT_EQ((*local)["name"], "TolvekOS");
  // Arrays compare in order, so this checks the sequence of the record's members as well as their
  // names.
  EXPECT_EQ((*local)["statusKeys"],
            core::Json({"trusted", "safetyFloor", "axAvailable", "captureAvailable", "logPath", "controlling"}));
  EXPECT_EQ((*local)["refused"], "plugin:shell|execute not allowed for this page");
  EXPECT_EQ((*local)["got"], core::Json({{"n", 42}}));
  EXPECT_EQ((*local)["state"]["pill"], "on");
  EXPECT_EQ((*local)["state"]["name"], "TolvekOS");

  const fs::path log = env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log";
  EXPECT_TRUE(wait_for_text(log, "[ui] front end loaded at /index.html", 10s)) << read_text(log);
  // The probe value is JSON text inside JSON: the page stored {"n":42} as a string, and
  // stringifying the state escaped its quotes.
  EXPECT_TRUE(wait_for_text(log, R"(probe state {"pill":"on","name":"TolvekOS","probe":"{\"n\":42}"})", 10s))
      << read_text(log);

  // The screenshot of the window once the page's last change is painted.
  std::this_thread::sleep_for(1s);
  const fs::path shot = out_dir / "main-window.png";
  // A picture left by an earlier run would otherwise satisfy the existence check below.
  fs::remove(shot);
  const fs::path tree = out_dir / "windows.txt";
  xvfbtest::Child::start({"xwininfo", "-display", xvfb.display(), "-root", "-tree"}, {}, tree.string())
      .wait_exit(20s);
  // If the window is not found, the whole screen is captured instead, so there is still a picture
  // to look at; the check after the capture then fails the test.
  std::string window_id = "root";
  {
    std::istringstream lines(read_text(tree));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"TolvekOS\"") != std::string::npos && line.find("1440x900") != std::string::npos) {
        // The id is the first hexadecimal word: a line such as 0x400007 "TolvekOS": ...
        // 1440x900+0+0 gives 0x400007.
        auto start = line.find("0x");
        window_id = line.substr(start, line.find(' ', start) - start);
        break;
      }
  }
  auto grab = xvfbtest::Child::start({"import", "-display", xvfb.display(), "-window", window_id, shot.string()});
  EXPECT_EQ(grab.wait_exit(30s), 0);
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);
  EXPECT_NE(window_id, "root") << "no 1440x900 window titled TolvekOS:\n" << read_text(tree);
  std::cout << "screenshot: " << shot << std::endl;

  // A second launch hands its link to the running program and ends.
  auto second = xvfbtest::Child::start({TOLVEKOS_BINARY, "tolvekos://probe/elsewhere"}, child_env,
                                       (out_dir / "second.stderr").string());
  EXPECT_EQ(second.wait_exit(60s), 0) << read_text(out_dir / "second.stderr");
  struct stat st{};
  ASSERT_EQ(::stat((runtime / "com.velmarix.tolvekos.instance").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The page, told by the deep-link event, went to another origin: no command works there.
  auto other = page_result(first_err, "http://127.0.0.1:", 60s);
  ASSERT_TRUE(other) << read_text(first_err);
  EXPECT_EQ((*other)["bridge"], "undefined");
  // encodeURIComponent turns ":" into %3A and "/" into %2F, so this is the second launch's link
  // after its whole way through the event and the navigation.
  EXPECT_EQ((*other)["search"], "?link=tolvekos%3A%2F%2Fprobe%2Felsewhere");
  // Comparing with false also proves that the message handler answered: without a handler the page
  // would leave appLog out, and a missing value is not false.
  EXPECT_EQ((*other)["appLog"]["ok"], false);
  EXPECT_EQ((*other)["appName"]["ok"], false);
  EXPECT_EQ((*other)["appLog"]["error"], "Command app_log is not allowed for remote pages");
  EXPECT_EQ((*other)["appName"]["error"], "plugin:app|name not allowed for this page")
      << core::dump_compact(*other);
  // An error reply alone would not show that the command had no effect; the absent log line does.
  EXPECT_EQ(read_text(log).find("remote page wrote this"), std::string::npos);

  // A zero wait just asks whether the program has ended. An exit code of 0 would count as ended
  // too, since the result is tested for presence, not value.
  EXPECT_FALSE(program.wait_exit(0ms)) << "the program ended early:\n" << read_text(first_err);
  program.stop();
}

// The page preview's screen capture: the content area's place on the desktop comes from the
// X11 window, so a red square at the page's top-left corner is the capture's top-left.
TEST(GtkWindow, ScreenCaptureFindsThePreviewOnTheDesktop) {
  testsupport::IsolatedEnv env;
  const fs::path out_dir = fs::path(TOLVEKOS_TEST_OUTPUT) / "gtk_capture";
  fs::create_directories(out_dir);
  xvfbtest::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  const fs::path runtime = env.root() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path script = env.root() / "capture.js";
  // The square is fixed to the page's corner, 60 pixels each way. Three animation frames and half
  // a second give it time to reach the screen, because the capture reads the desktop and not the
  // document. A refusal comes back as an error member, so that the test can print the reason.
  std::ofstream(script) << R"JS(
if (location.protocol !== 'tolvekos:') return null;
const square = document.createElement('div');
square.style.cssText = 'position:fixed;left:0;top:0;width:60px;height:60px;background:#ff0000;z-index:99999';
document.body.appendChild(square);
for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
await new Promise((r) => setTimeout(r, 500));
try {
  return {path: await window.__TOLVEKOS__.invoke('sr_capture', {date: '2026-01-05', name: 'preview', mode: 'screen',
      rect: {x: 0, y: 0, w: 120, h: 90}, url: 'https://example.com/', w: 120, h: 90})};
} catch (e) { return {error: e.message}; }
)JS";
  const std::vector<std::string> child_env = {
      "DISPLAY=" + xvfb.display(), "XDG_RUNTIME_DIR=" + runtime.string(), "TOLVEKOS_PAGE_SCRIPT=" + script.string(),
      "DBUS_SESSION_BUS_ADDRESS=disabled:", "GTK_A11Y=none", "GSK_RENDERER=cairo", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "WAYLAND_DISPLAY=", std::string("LSAN_OPTIONS=suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS,
  };
  const fs::path err = out_dir / "program.stderr";
  auto program = xvfbtest::Child::start({TOLVEKOS_BINARY}, child_env, err.string());
  auto result = page_result(err, "tolvekos://localhost/", 90s);
  ASSERT_TRUE(result) << read_text(err);
  ASSERT_TRUE((*result)["path"].is_string()) << core::dump_compact(*result);

  auto png = core::png_decode(read_text((*result)["path"].get<std::string>()));
  ASSERT_TRUE(png) << png.error();
  // The size must equal the requested rectangle, one image pixel per page pixel, for the
  // coordinates below to hold.
  ASSERT_EQ(png->width, 120u);
  ASSERT_EQ(png->height, 90u);
  // Pixels lie row by row, four bytes each, of which the first three are compared: (59, 59) in a
  // 120 wide image starts at (59 * 120 + 59) * 4 = 28556.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &png->pixels[(std::size_t{y} * png->width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> red = {255, 0, 0};
  EXPECT_EQ(pixel(0, 0), red);
  // The square covers 0 to 59, so this is its last pixel. A capture starting one pixel too far
  // right or down would miss it here, and one starting too far left or up would miss it at (0, 0).
  EXPECT_EQ(pixel(59, 59), red);
  EXPECT_NE(pixel(61, 61), red);
  // Right of the square but within its rows, so a red band across the picture would not pass.
  EXPECT_NE(pixel(100, 10), red);
  program.stop();
}

}  // namespace
