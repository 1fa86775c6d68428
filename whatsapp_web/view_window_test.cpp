// The WhatsApp view in a real window under Xvfb: the window tests' build of the program, its
// page driven by the test through a loopback control server, reaches "https://web.whatsapp.com/"
// only as a loopback HTTPS server under that name, through a proxy that refuses every other
// destination. The served page is shaped like what the bridge reads (#pane-side, rows, badges,
// titles) and shows whatever state the test sets; the program's notifications go to a fake
// notification service on the session's bus; the main page logs every whatsapp-status.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/notification_service.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_proxy.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

constexpr const char* kViewAgent = "Version/26.2 Safari/605.1.15";

// The main page: every status into the log, and each command the control server hands out run
// and answered.
constexpr const char* kMainScript = R"JS(
if (location.protocol !== 'tolvekos:') return null;
const t = window.__TOLVEKOS__;
t.listen('whatsapp-status', (e) => t.invoke('app_log', {line: 'status ' + JSON.stringify(e.payload)}));
for (;;) {
  let next = null;
  try { next = await (await fetch('https://control.test/next')).json(); } catch (e) {
    await new Promise((r) => setTimeout(r, 200));
  }
  if (!next || !next.cmd) continue;
  let result;
  try { result = {id: next.id, ok: true, value: await t.invoke(next.cmd, next.args)}; }
  catch (e) { result = {id: next.id, ok: false, error: String((e && e.message) || e)}; }
  await fetch('https://control.test/result', {method: 'POST', body: JSON.stringify(result)});
}
)JS";

// WhatsApp Web as the bridge reads it, redrawn from the state the test sets.
constexpr const char* kWhatsappPage = R"HTML(<!doctype html><html><head><title>WhatsApp</title></head>
<body><div id="app"></div><script>
const handlers = window.webkit && window.webkit.messageHandlers;
fetch('/report?' + new URLSearchParams({
  settings: typeof window.__tolvekWhatsAppSettings,
  handler: typeof (handlers && handlers.tolvekWhatsAppMetadata),
  bridge: typeof (handlers && handlers.tolvekos),
  page: typeof window.__TOLVEKOS__}));
let shown = -1;
const render = (s) => {
  document.title = s.title;
  const app = document.getElementById('app');
  app.textContent = '';
  if (!s.linked) return;
  const pane = document.createElement('div');
  pane.id = 'pane-side';
  const list = document.createElement('div');
  list.setAttribute('role', 'grid');
  for (const c of s.rows) {
    const row = document.createElement('div');
    row.setAttribute('role', 'row');
    if (c.id) row.setAttribute('data-id', c.id);
    const name = document.createElement('span');
    name.setAttribute('title', c.sender);
    row.appendChild(name);
    const second = document.createElement('div');
    second.setAttribute('data-testid', 'cell-frame-secondary');
    const last = document.createElement('span');
    last.setAttribute('title', c.preview || '');
    second.appendChild(last);
    row.appendChild(second);
    if (c.badge) {
      const badge = document.createElement('span');
      if (c.labelled) badge.setAttribute('aria-label', c.badge + ' unread messages');
      else badge.setAttribute('data-testid', 'icon-unread-count');
      badge.textContent = c.badge;
      row.appendChild(badge);
    }
    list.appendChild(row);
  }
  pane.appendChild(list);
  app.appendChild(pane);
};
const step = async () => {
  try {
    const s = await (await fetch('/state')).json();
    if (s.version !== shown) { shown = s.version; render(s); }
  } catch (e) {}
  setTimeout(step, 150);
};
step();
</script></body></html>)HTML";

struct Row {
  std::string id = {};
  std::string sender = {};
  std::string badge = {};  // empty: none
  bool labelled = true;
  std::string preview = {};
};

// The loopback HTTPS server behind both test names: WhatsApp Web, and the control of the main page.
class Site {
 public:
  explicit Site(const testsupport::TestCa& ca) : server_(ca) {
    auto& s = server_.raw();
    s.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      const bool view = req.get_header_value("User-Agent").find(kViewAgent) != std::string::npos;
      res.set_header("Set-Cookie", std::string(view ? "view" : "pane") + "=1; Max-Age=86400; Path=/; Secure");
      res.set_content(kWhatsappPage, "text/html");
    });
    s.Get("/pane", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "pane=1; Max-Age=86400; Path=/; Secure");
      res.set_content("<!doctype html><title>pane</title><p>a pane", "text/html");
    });
    s.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(core::dump_compact(state_), "application/json");
    });
    s.Get("/report", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    s.Get("/next", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 1s, [&] { return !commands_.empty(); });
      Json next = Json::object();
      if (!commands_.empty()) {
        next = commands_.front();
        commands_.pop_front();
      }
      res.set_content(core::dump_compact(next), "application/json");
    });
    s.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      auto result = core::parse_strict(req.body);
      std::lock_guard lock(mutex_);
      if (result && result->contains("id")) results_[(*result)["id"].get<int>()] = *result;
      changed_.notify_all();
      res.set_content("", "text/plain");
    });
  }

  int port() const { return server_.port(); }

  void show(bool linked, const std::string& title, const std::vector<Row>& rows) {
    Json list = Json::array();
    for (const auto& r : rows)
      list.push_back({{"id", r.id}, {"sender", r.sender}, {"badge", r.badge}, {"labelled", r.labelled},
                      {"preview", r.preview}});
    std::lock_guard lock(mutex_);
    state_ = {{"version", state_["version"].get<int>() + 1}, {"linked", linked}, {"title", title}, {"rows", list}};
  }

  // Has the main page run the command; its {ok, value} or {ok, error}.
  Json call(const std::string& command, Json args = Json::object()) {
    std::unique_lock lock(mutex_);
    const int id = next_id_++;
    commands_.push_back({{"id", id}, {"cmd", command}, {"args", std::move(args)}});
    changed_.notify_all();
    if (!changed_.wait_for(lock, 60s, [&] { return results_.contains(id); })) return {{"ok", false}, {"error", "no answer"}};
    return results_[id];
  }

  // The requests of the page or pane that loaded WhatsApp Web's pages ("/" and "/pane").
  std::vector<testsupport::RecordedRequest> page_loads() const {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path == "/" || r.path == "/pane") out.push_back(r);
    return out;
  }
  std::vector<testsupport::RecordedRequest> requests() const { return server_.requests(); }

 private:
  testsupport::HttpServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Json state_ = {{"version", 0}, {"linked", false}, {"title", "WhatsApp"}, {"rows", Json::array()}};
  std::deque<Json> commands_;
  std::map<int, Json> results_;
  int next_id_ = 1;
};

class ViewWindowTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    ASSERT_EQ(desktop.error(), "");
    ASSERT_EQ(service.error(), "");
    ASSERT_TRUE(service.own());
    fs::create_directories(out_dir);
    testsupport::spill(script, kMainScript);
  }

  void start() {
    auto variables = desktop.child_env();
    for (std::string extra :
         {"TOLVEKOS_PAGE_SCRIPT=" + script.string(), "TOLVEKOS_TEST_PROXY=" + proxy.url(),
          "TOLVEKOS_TEST_CERTIFICATE=" + ca.cert_path().string(), std::string("GSK_RENDERER=cairo"), std::string("GTK_A11Y=none"),
          std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1"),
          std::string("LSAN_OPTIONS=suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS,
          std::string("GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas")})
      variables.push_back(std::move(extra));
    const fs::path output = out_dir / (test_name() + "." + std::to_string(++starts) + ".stderr");
    program = xvfbtest::Child::start({TOLVEKOS_PAGE_DRIVEN}, variables, output.string());
    err = output;
    std::cout << "program output: " << err << std::endl;
  }

  // Every status the main page logged, oldest first.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    std::istringstream lines(testsupport::slurp(log));
    const std::string marker = "[ui] status ";
    for (std::string line; std::getline(lines, line);)
      if (auto at = line.find(marker); at != std::string::npos)
        if (auto parsed = core::parse_strict(line.substr(at + marker.size()))) out.push_back(*parsed);
    return out;
  }
  // The first status logged from the `from`th on that `wanted` accepts.
  std::optional<Json> status_where(const std::function<bool(const Json&)>& wanted, std::size_t from = 0) {
    std::optional<Json> found;
    testsupport::wait_until(
        [&] {
          auto all = statuses();
          for (std::size_t i = from; i < all.size(); ++i)
            if (wanted(all[i])) {
              found = all[i];
              return true;
            }
          return false;
        },
        60s);
    return found;
  }
  std::vector<testsupport::FakeNotificationService::Shown> shown(std::size_t at_least) {
    testsupport::wait_until([&] { return service.shown().size() >= at_least; }, 30s);
    return service.shown();
  }
  // Two passes of the bridge: whatever it would report of the page shown now, it has.
  static void two_passes() { std::this_thread::sleep_for(5500ms); }

  void expect_only_test_names_asked() {
    for (const auto& asked : proxy.requested())
      EXPECT_TRUE(asked == "web.whatsapp.com:443" || asked == "control.test:443") << asked;
  }

  void stop() {
    EXPECT_FALSE(program.wait_exit(0ms)) << "the program ended early:\n" << testsupport::slurp(err);
    program.stop();
  }

  const fs::path out_dir = fs::path(TOLVEKOS_TEST_OUTPUT) / "whatsapp_window";
  static std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  int starts = 0;
  fs::path err;
  const fs::path script = env.root() / "main.js";
  const fs::path log = env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log";
  testsupport::DesktopSession desktop;
  testsupport::FakeNotificationService service{desktop.bus_address()};
  testsupport::TestCa ca{env.root() / "ca", {"web.whatsapp.com", "control.test"}};
  Site site{ca};
  testsupport::WebProxy proxy{{{"web.whatsapp.com", site.port()}, {"control.test", site.port()}}};
  xvfbtest::Child program;
};

TEST_F(ViewWindowTest, CountsAndNotificationsFollowThePage) {
  start();
  ASSERT_EQ(site.call("whatsapp_web_open", {{"bounds", {0, 0, 900, 600}}})["ok"], true) << testsupport::slurp(err);

  // The page's own world sees none of the bridge and no way to the program.
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& r : site.requests())
      if (r.path == "/report") return true;
    return false;
  }, 60s));
  for (const auto& r : site.requests()) {
    if (r.path != "/report") continue;
    EXPECT_EQ(r.target, "/report?settings=undefined&handler=undefined&bridge=undefined&page=undefined");
  }

  // Not linked yet: the bridge reports, and the label asks for the code.
  ASSERT_TRUE(status_where([](const Json& s) { return s["bridgeActive"] == true; })) << testsupport::slurp(err);
  EXPECT_EQ(statuses().back()["displayLabel"], "Needs QR scan");

  // Linked: the title's count wins over the badges; the rows seen now are only a baseline.
  site.show(true, "(12) WhatsApp", {{"a", "Ada", "3"}, {"b", "Bob", ""}});
  ASSERT_TRUE(status_where([](const Json& s) { return s["linked"] == true && s["unread"] == 12; }));
  site.show(true, "WhatsApp", {{"a", "Ada", "99+", false}, {"b", "Bob", ""}});
  ASSERT_TRUE(status_where([](const Json& s) { return s["unread"] == 99; }));
  EXPECT_TRUE(service.shown().empty()) << "a notice in the first five seconds";
  two_passes();

  // A rise notifies: without previews, the fixed text.
  std::size_t from = statuses().size();
  site.show(true, "WhatsApp", {{"a", "Ada", "100"}, {"b", "Bob", ""}});
  ASSERT_TRUE(status_where([](const Json& s) { return s["unread"] == 100; }, from));
  auto notes = shown(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].summary, "Ada");
  EXPECT_EQ(notes[0].body, "New WhatsApp message");

  // With previews, the preview, as plain text.
  ASSERT_EQ(site.call("whatsapp_web_set_previews", {{"enabled", true}})["value"]["previewsEnabled"], true);
  site.show(true, "WhatsApp", {{"a", "Ada", "101", true, "see <b>you</b> & soon"}, {"b", "Bob", ""}});
  notes = shown(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].body, "see &lt;b&gt;you&lt;/b&gt; &amp; soon");

  // Six new conversations are a baseline; six rises in one pass give five, in page order.
  std::vector<Row> six;
  for (const char* name : {"C", "D", "E", "F", "G", "H"}) six.push_back({name, name, "1"});
  site.show(true, "WhatsApp", six);
  two_passes();
  for (auto& row : six) row.badge = "2";
  site.show(true, "WhatsApp", six);
  shown(7);
  std::this_thread::sleep_for(3s);
  notes = service.shown();
  ASSERT_EQ(notes.size(), 7u);
  std::vector<std::string> senders;
  for (std::size_t i = 2; i < notes.size(); ++i) senders.push_back(notes[i].summary);
  std::sort(senders.begin(), senders.end());  // each is shown by a task of its own
  EXPECT_EQ(senders, (std::vector<std::string>{"C", "D", "E", "F", "G"}));

  // Rows sharing a key are forgotten, rising or not.
  site.show(true, "WhatsApp", {{"dup", "Dee", "1"}, {"dup", "Dum", "1"}});
  two_passes();
  site.show(true, "WhatsApp", {{"dup", "Dee", "2"}, {"dup", "Dum", "5"}});
  from = statuses().size();
  ASSERT_TRUE(status_where([](const Json& s) { return s["unread"] == 7; }, from));
  two_passes();
  EXPECT_EQ(service.shown().size(), 7u);

  // The hold: counts flow, nothing is shown.
  ASSERT_EQ(site.call("whatsapp_web_set_shabbat_hold", {{"hold", true}})["value"], true);
  site.show(true, "WhatsApp", {{"dup", "Dee", "2"}, {"dup", "Dum", "5"}, {"z", "Zed", "1"}});
  two_passes();
  site.show(true, "WhatsApp", {{"dup", "Dee", "2"}, {"dup", "Dum", "5"}, {"z", "Zed", "4"}});
  ASSERT_TRUE(status_where([](const Json& s) { return s["unread"] == 11 && s["shabbatHold"] == true; }));
  two_passes();
  EXPECT_EQ(service.shown().size(), 7u);

  expect_only_test_names_asked();
  stop();
}

TEST_F(ViewWindowTest, TheViewKeepsItsCookiesApartAcrossARestartUntilADisconnect) {
  auto carries = [](const testsupport::RecordedRequest& r, const std::string& cookie) {
    return r.header("Cookie").find(cookie + "=1") != std::string::npos;
  };
  auto loads_after = [&](std::size_t from, bool view) {
    std::vector<testsupport::RecordedRequest> out;
    auto all = site.page_loads();
    for (std::size_t i = from; i < all.size(); ++i)
      if ((all[i].header("User-Agent").find(kViewAgent) != std::string::npos) == view) out.push_back(all[i]);
    return out;
  };
  auto wait_loads = [&](std::size_t from, bool view, std::size_t n) {
    return testsupport::wait_until([&] { return loads_after(from, view).size() >= n; }, 60s);
  };
  start();
  const Json bounds = {0, 0, 400, 300};
  ASSERT_EQ(site.call("browser_open", {{"id", "p"}, {"url", "https://web.whatsapp.com/pane"}, {"bounds", bounds}})["ok"],
            true)
      << testsupport::slurp(err);
  ASSERT_TRUE(wait_loads(0, false, 1));
  ASSERT_EQ(site.call("whatsapp_web_open", {{"bounds", {400, 0, 400, 300}}})["ok"], true);
  ASSERT_TRUE(wait_loads(0, true, 1)) << [&] {
    std::string seen;
    for (const auto& r : site.requests()) seen += r.target + " " + r.header("User-Agent") + " | " + r.header("Cookie") + "\n";
    return seen;
  }();
  // Each gets its cookie back, and never the other's.
  std::size_t mark = site.page_loads().size();
  ASSERT_EQ(site.call("browser_navigate", {{"id", "p"}, {"url", "https://web.whatsapp.com/pane?again"}})["ok"], true);
  ASSERT_EQ(site.call("whatsapp_web_reload")["ok"], true);
  ASSERT_TRUE(wait_loads(mark, false, 1));
  ASSERT_TRUE(wait_loads(mark, true, 1));
  EXPECT_TRUE(carries(loads_after(mark, false)[0], "pane"));
  EXPECT_TRUE(carries(loads_after(mark, true)[0], "view"));
  stop();

  // The next start restores the view, hidden, with its cookie.
  mark = site.page_loads().size();
  start();
  ASSERT_TRUE(wait_loads(mark, true, 1)) << testsupport::slurp(err);
  EXPECT_TRUE(carries(loads_after(mark, true)[0], "view"));
  // A disconnect empties its store.
  const Json disconnected = site.call("whatsapp_web_disconnect");
  ASSERT_EQ(disconnected["ok"], true) << disconnected;
  EXPECT_EQ(disconnected["value"]["displayLabel"], "Needs QR scan");
  mark = site.page_loads().size();
  ASSERT_EQ(site.call("whatsapp_web_open")["ok"], true);
  ASSERT_TRUE(wait_loads(mark, true, 1));
  EXPECT_FALSE(carries(loads_after(mark, true)[0], "view"));

  for (const auto& r : site.page_loads()) {
    const bool view = r.header("User-Agent").find(kViewAgent) != std::string::npos;
    EXPECT_FALSE(carries(r, view ? "pane" : "view")) << r.target << " " << r.header("Cookie");
  }
  expect_only_test_names_asked();
  stop();
}

}  // namespace
