// Browser panes in a real window under Xvfb: the window tests' build of the program opens two
// panes from its page, one over HTTP and one over HTTPS, served by loopback servers under test
// names that a proxy leads to them (panes refuse this machine's own names), and a third that a
// server redirects under the external policy. The test finds the panes in a picture of the screen, then uses them with synthetic input: a loopback link, the
// "Open externally" menu, a new window, Alt+Space. The main page logs every pane event.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/png.h"
#include "platform/desktop/x11_input.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_proxy.h"
#include "tests/support/xdg.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where a colour fills the screen picture, as its bounding box.
struct Box {
  // A left of -1 means that nothing has been found yet. As the far edges belong to the box, a pane
  // from column 40 to 639 is 639 - 40 + 1 = 600 wide.
  int left = -1, top = -1, right = -1, bottom = -1;  // right and bottom inclusive
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// Grows one box around every pixel that matches the colour exactly, and returns nothing if there
// is none. A stray pixel of the same colour elsewhere would stretch the box, so each pane has a
// pure colour of its own.
std::optional<Box> box_of(const core::Image& png, std::array<std::uint8_t, 3> colour) {
  Box box;
  for (std::uint32_t y = 0; y < png.height; ++y)
    for (std::uint32_t x = 0; x < png.width; ++x) {
      // Four bytes per pixel, row by row; the fourth is not compared. In a picture 1300 wide, the
      // pixel at (40, 60) starts at byte (60 * 1300 + 40) * 4 = 312160. Widening y first keeps the
      // product from wrapping at 32 bits.
      const std::uint8_t* p = &png.pixels[(std::size_t{y} * png.width + x) * 4];
      if (p[0] != colour[0] || p[1] != colour[1] || p[2] != colour[2]) continue;
      const int ix = static_cast<int>(x), iy = static_cast<int>(y);
      if (box.left < 0 || ix < box.left) box.left = ix;
      if (box.top < 0 || iy < box.top) box.top = iy;
      box.right = std::max(box.right, ix);
      box.bottom = std::max(box.bottom, iy);
    }
  if (box.left < 0) return std::nullopt;
  return box;
}

// The targets have fixed places that the test clicks by number: tops at 20, 80 and 140 with a
// height of 30 put their middles at 35, 95 and 155, and x = 120 is the middle of 20 to 220.
// Changing the style means changing the clicks. The red margin around them keeps the pane's
// measured box whole.
std::string pane_a_page(int loopback_port) {
  return R"(<!doctype html><html><head><title>Pane A</title><style>
html,body{margin:0;height:100%;background:#ff0000}
a,button{position:fixed;left:20px;width:200px;height:30px;display:block;margin:0;border:0;background:#ffffff;color:#000000}
#loop{top:20px} #out{top:80px} #open{top:140px}
</style></head><body>
<a id="loop" href="http://127.0.0.1:)" + std::to_string(loopback_port) + R"(/">this machine</a>
<a id="out" href="https://pane-b.test/other?x=1">elsewhere</a>
<button id="open">new window</button>
<script>
document.getElementById('open').addEventListener('click', () => window.open('https://pane-a.test/new?q=1#h'));
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvekos;
fetch('/report?bridge=' + typeof h + '&page=' + typeof window.__TOLVEKOS__);
// Neither a script's own external link nor its own panel toggle does anything.
setTimeout(() => { location.href = 'tolvek-external-link://open?url=' + encodeURIComponent('https://pane-b.test/scripted'); }, 200);
setTimeout(() => { location.href = 'tolvek-zun-panel://toggle'; }, 300);
setTimeout(() => { document.title = 'Reset your Password'; }, 400);
</script></body></html>)";
}

// Listeners come before the first open, so no early event is lost. For pane c the script waits for
// an event whose address does not end in /hop, then restores the internal policy for the clicks
// that follow. The 20-second timer only keeps the script from hanging; a redirect that never lands
// shows up as a missing log line in the test.
constexpr const char* kMainScript = R"JS(
if (location.protocol !== 'tolvekos:') return null;
const t = window.__TOLVEKOS__;
for (const name of ['browser-navigation', 'browser-title', 'browser-new-tab', 'zun-panel-toggle'])
  t.listen(name, (e) => t.invoke('app_log', {line: 'event ' + name + ' ' + JSON.stringify(e.payload)}));
const a = await t.invoke('browser_open', {id: 'a', url: 'http://pane-a.test/', bounds: [40, 60, 600, 400]});
const b = await t.invoke('browser_open', {id: 'b', url: 'https://pane-b.test/', bounds: {x: 700, y: 60, width: 600, height: 400}});
// Under the external policy, a server's redirect of an explicit address still loads in the pane.
await t.invoke('browser_set_link_policy', {internal: false});
const landed = new Promise((resolve) => {
  t.listen('browser-navigation', (e) => { if (e.payload.id === 'c' && !e.payload.url.endsWith('/hop')) resolve(); });
  setTimeout(resolve, 20000);
});
const c = await t.invoke('browser_open', {id: 'c', url: 'http://pane-a.test/hop', bounds: [40, 480, 300, 200]});
await landed;
await t.invoke('browser_set_link_policy', {internal: true});
return {a, b, c};
)JS";

// Holds the input device and the log that the test reads. input stays empty until the panes have
// been found on the screen, so click() and key() must not be called before that.
class PaneWindowTest : public testsupport::IsolatedTest {
 protected:
  // Posts an event of type 5 at the spot, then after a pause the pair 3 and 4 for the right button
  // or 1 and 2 for any other. A failed ASSERT here leaves only this helper; the test itself goes
  // on.
  void click(double x, double y, platform::MouseButton button = platform::MouseButton::left) {
    const bool right = button == platform::MouseButton::right;
    ASSERT_TRUE(input->post(platform::MouseEvent{5, button, 0, {x, y}}));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(input->post(platform::MouseEvent{right ? 3 : 1, button, 1, {x, y}}));
    ASSERT_TRUE(input->post(platform::MouseEvent{right ? 4 : 2, button, 1, {x, y}}));
  }
  void key(std::uint16_t code, bool down) { ASSERT_TRUE(input->post(platform::KeyEvent{code, down, 0})); }

  // Looks through the whole log for up to 60 seconds, not just its new part, so an earlier line
  // with the same text would satisfy it. The JSON must match to the letter, including the order of
  // its keys.
  bool logged(const std::string& line) {
    return testsupport::wait_until([&] { return testsupport::slurp(log).find("[ui] " + line) != std::string::npos; },
                                   60s);
  }

  fs::path log = env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log";
  std::shared_ptr<platform::desktop::X11Input> input;
};

TEST_F(PaneWindowTest, PanesLieAtTheirBoundsAndAnswerTheUser) {
  for (const char* tool : {"/usr/bin/gio", "/usr/bin/import"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
  // Lies in the build's test output and not in the test's own folders; the program's error output
  // and the screenshot go there, and their paths are printed.
  const fs::path out_dir = fs::path(TOLVEKOS_TEST_OUTPUT) / "pane_window";
  fs::create_directories(out_dir);
  xvfbtest::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";

  testsupport::HttpServer loopback;  // the link to it is refused before anything is fetched
  testsupport::HttpServer plain;
  // The page is built per request because it carries the port of the loopback server, which must
  // outlive this handler.
  plain.raw().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pane_a_page(loopback.port()), "text/html");
  });
  // The answer is empty because the request is the message: the test reads its query from the
  // server's record.
  plain.raw().Get("/report", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  // Only pane-b.test needs a certificate, as pane-a.test is loaded over plain HTTP and its https
  // address is just announced as a new tab.
  testsupport::TestCa ca(env.root() / "ca", {"pane-b.test"});
  // Leads from HTTP to HTTPS and to another host, so pane c ends on an address that no command
  // named.
  plain.raw().Get("/hop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://pane-b.test/landing");
  });
  testsupport::HttpServer tls(ca);
  // Green tells the redirected pane from pane b, which shows blue from the same server.
  tls.raw().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><style>html,body{margin:0;height:100%;background:#00ff00}</style>", "text/html");
  });
  tls.raw().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Pane B</title><style>html,body{margin:0;height:100%;background:#0000ff}</style>",
                    "text/html");
  });
  testsupport::WebProxy proxy({{"pane-a.test", plain.port()}, {"pane-b.test", tls.port()}});

  testsupport::XdgDesktop xdg{env.root()};
  testsupport::FakeTool chrome(env.bin(), "chrome");
  xdg.add_app("google-chrome.desktop", "Google Chrome", chrome.path());

  const fs::path runtime = env.root() / "run";
  fs::create_directories(runtime);
  // The runtime folder has to belong to its owner alone, as the XDG rules ask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path script = env.root() / "main.js";
  testsupport::spill(script, kMainScript);
  const fs::path err = out_dir / "program.stderr";
  // The program draws without a graphics card: GSK renders through cairo and WebKit's accelerated
  // compositing is off. It is also kept away from the session bus and the accessibility service.
  // The proxy address and the test certificate let the panes reach the two test names.
  auto program = xvfbtest::Child::start(
      {TOLVEKOS_PAGE_DRIVEN},
      {"DISPLAY=" + xvfb.display(), "XDG_RUNTIME_DIR=" + runtime.string(), "TOLVEKOS_PAGE_SCRIPT=" + script.string(),
       "TOLVEKOS_TEST_PROXY=" + proxy.url(), "TOLVEKOS_TEST_CERTIFICATE=" + ca.cert_path().string(),
       "DBUS_SESSION_BUS_ADDRESS=disabled:", "GTK_A11Y=none", "GSK_RENDERER=cairo", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
       "WAYLAND_DISPLAY=", std::string("LSAN_OPTIONS=suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS,
       // The desktop-entry folders of the test hide the system's settings schemas, which the web
       // processes need.
       "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas"},
      err.string());
  std::cout << "program output: " << err << std::endl;

  // Both panes loaded: their first address is explicit.
  ASSERT_TRUE(logged(R"(event browser-navigation {"id":"a","url":"http://pane-a.test/","blocked":false,"external":false})"))
      << testsupport::slurp(err) << testsupport::slurp(log);
  ASSERT_TRUE(logged(R"(event browser-navigation {"id":"b","url":"https://pane-b.test/","blocked":false,"external":false})"))
      << testsupport::slurp(err);
  // Reported as loaded and not as external, although the policy was external when the redirect
  // came.
  ASSERT_TRUE(logged(R"(event browser-navigation {"id":"c","url":"https://pane-b.test/landing","blocked":false,"external":false})"))
      << testsupport::slurp(err);
  EXPECT_TRUE(logged(R"(event browser-title {"id":"a","title":"pane-a.test"})"));  // "Password"
  // The page found no way to call the program.
  auto report = [&]() -> std::string {
    for (const auto& request : plain.requests())
      if (request.path == "/report") return request.target;
    return "";
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return !report().empty(); }));
  // Both words are "undefined": neither the message handler nor the program's page object exists
  // inside a pane.
  EXPECT_EQ(report(), "/report?bridge=undefined&page=undefined");

  // Where the panes lie: the red one at (40, 60), the blue one at (700, 60), 600 by 400 each.
  std::this_thread::sleep_for(1s);
  const fs::path shot = out_dir / "screen.png";
  // Takes the whole screen and not one window, so the panes are measured as they appear to the
  // user.
  ASSERT_EQ(xvfbtest::Child::start({"import", "-display", xvfb.display(), "-window", "root", shot.string()}).wait_exit(30s), 0);
  std::cout << "screenshot: " << shot << std::endl;
  auto png = core::png_decode(testsupport::slurp(shot));
  ASSERT_TRUE(png) << png.error();
  auto red = box_of(*png, {255, 0, 0});
  auto blue = box_of(*png, {0, 0, 255});
  auto green = box_of(*png, {0, 255, 0});
  ASSERT_TRUE(red && blue && green);
  EXPECT_EQ(green->width(), 300);
  EXPECT_EQ(green->height(), 200);
  EXPECT_EQ(green->left, red->left);
  // Positions are compared between panes because the window's own place on the screen is not
  // assumed: 480 - 60 = 420 down here, and 700 - 40 = 660 across for the blue pane.
  EXPECT_EQ(green->top - red->top, 420);
  EXPECT_EQ(red->width(), 600);
  EXPECT_EQ(red->height(), 400);
  EXPECT_EQ(blue->width(), 600);
  EXPECT_EQ(blue->height(), 400);
  EXPECT_EQ(blue->left - red->left, 660);
  EXPECT_EQ(blue->top, red->top);

  input = platform::desktop::x11_input(xvfb.display());
  // The corner of the red box is pane A's origin, so the offsets below are places in its page.
  const double x = red->left, y = red->top;
  // A link to this machine: refused in the pane.
  click(x + 120, y + 35);
  EXPECT_TRUE(logged(R"(event browser-navigation {"id":"a","url":"","blocked":true,"external":false})"));
  // "Open externally" from a link's menu hands the link to Chrome.
  click(x + 120, y + 95, platform::MouseButton::right);
  // Gives the menu time to open; the next click lands 10 points right of and below the first,
  // inside it.
  std::this_thread::sleep_for(300ms);
  click(x + 130, y + 105);
  ASSERT_TRUE(testsupport::wait_until([&] { return !chrome.calls().empty(); }, 60s)) << testsupport::slurp(err);
  EXPECT_EQ(chrome.calls().at(0).argv, std::vector<std::string>{"https://pane-b.test/other?x=1"});
  // A new window becomes a new tab of the front end.
  click(x + 120, y + 155);
  EXPECT_TRUE(logged(R"(event browser-new-tab {"sourceId":"a","url":"https://pane-a.test/new?q=1#h"})"));
  // Alt+Space away from text fields toggles the agent panel.
  click(x + 300, y + 300);
  // Key 58 goes down before key 49 and comes up after it, so that 49 is pressed while 58 is held.
  key(58, true);
  key(49, true);
  key(49, false);
  key(58, false);
  EXPECT_TRUE(logged("event zun-panel-toggle null"));

  // Leaves time for a late second launch or toggle before the counts below are taken.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(chrome.calls().size(), 1u) << "the page's own external link opened something";
  const std::string text = testsupport::slurp(log);
  // First and last match at the same place mean a single line. The wait above would also accept a
  // toggle made by the page's script, but that one and the keys together would leave two.
  EXPECT_EQ(text.find("event zun-panel-toggle"), text.rfind("event zun-panel-toggle")) << "the page's own toggle counted";
  // Each entry starts with the host asked for, so this also shows that no pane asked the proxy for
  // this machine's address.
  for (const auto& asked : proxy.requested())
    EXPECT_TRUE(asked.starts_with("pane-a.test:") || asked.starts_with("pane-b.test:")) << asked;
  // A wait of zero only asks whether the program has already ended, which must come before stop().
  EXPECT_FALSE(program.wait_exit(0ms)) << "the program ended early:\n" << testsupport::slurp(err);
  program.stop();
}

}  // namespace
