// The pane commands through the real program, headless: its panes load nothing, and what their
// pages do comes in as page actions. The desktop's own tools hand links over: xdg-open to the
// default https handler and gio to a Chrome entry, both recording scripts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/program.h"
#include "tests/support/xdg.h"

namespace {

using core::Json;
using testsupport::Program;

// Gives each test its own desktop with two browsers, one the default for web links and one with
// Chrome's entry. Since each records its calls separately, a test can tell by which route an
// address left the program, or that none did.
class BrowserProgramTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    // A machine without these tools skips the tests instead of failing them; the return inside
    // GTEST_SKIP also leaves the rest of the set-up undone.
    for (const char* tool : {"/usr/bin/xdg-open", "/usr/bin/gio"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    xdg.add_app("handler.desktop", "Default Browser", default_browser.path());
    xdg.set_default("handler.desktop", {"x-scheme-handler/https", "x-scheme-handler/http"});
    // Chrome is installed but not made the default, so a call it records can't have come through
    // the default handler.
    xdg.add_app("google-chrome.desktop", "Google Chrome", chrome.path());
  }

  // xdg-open asks for the default application only with a display named; the program finds
  // none there and runs headless (GTK's start-up leaves allocations a sanitizer build's leak
  // checker would report).
  Program::Options options() {
    return {.env = {{"DISPLAY", ":65000"}, {"LSAN_OPTIONS", std::string("suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS}}};
  }

  static Json ok(Json value = nullptr) { return {{"ok", true}, {"value", std::move(value)}}; }
  // A reply without "ok" counts as a failure, and one without "error" reads "no reply", so a
  // malformed answer fails the comparison with a readable text.
  static std::string error_of(const Json& reply) {
    return reply.value("ok", false) ? "ok" : reply.value("error", std::string("no reply"));
  }
  // Builds the payload of a browser-navigation event. In these tests blocked means that the pane
  // did not load the address, and external that it was handed to a browser outside. A refused
  // address is blocked without being external.
  static Json navigation(const std::string& id, const std::string& url, bool blocked, bool external) {
    return {{"id", id}, {"url", url}, {"blocked", blocked}, {"external", external}};
  }
  // Takes the last argument of each call, where the address stands, in the order of the calls. A
  // call without arguments gives an empty string, so it still shows up in a comparison.
  static std::vector<std::string> links(const testsupport::FakeTool& tool) {
    std::vector<std::string> out;
    for (const auto& call : tool.calls()) out.push_back(call.argv.empty() ? "" : call.argv.back());
    return out;
  }
  // The browsers run as processes of their own, so a command's reply does not prove that they have
  // recorded anything yet. The count n runs from the start of the test, not from the previous
  // wait.
  bool handled(const testsupport::FakeTool& tool, std::size_t n) {
    return testsupport::wait_until([&] { return tool.calls().size() >= n; });
  }

  testsupport::XdgDesktop xdg{env.root()};
  testsupport::FakeTool default_browser{env.bin(), "default-browser"};
  testsupport::FakeTool chrome{env.bin(), "chrome"};
};

TEST_F(BrowserProgramTest, RefusalTextsComeInTheOrderOfTheSteps) {
  Program program(env, options());
  const Json bounds = {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}};
  // The longest id allowed. With 80 characters it passes the id check and fails only because no
  // such pane is open; one more character makes it invalid.
  const std::string id80(80, 'a');
  // Pane p stays open for the whole table, so rows that name it get past the lookup and reach the
  // later checks.
  ASSERT_EQ(error_of(program.call("browser_open", {{"id", "p"}, {"url", "https://example.com/"}, {"bounds", bounds}})),
            "ok");
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  // Rows with two faults fix the order of the checks. Opening with id "a_b" and address "nope"
  // reports the id, and "nope" with an x of -1 reports the address. Layout looks at the bounds
  // before the id, and navigate and action look for the pane before the address or the action
  // name. Swapping two checks in a command changes the text the front end gets. Action names are
  // case-sensitive: "Back" is unknown.
  const Case cases[] = {
      {"browser_open", {{"id", "a_b"}, {"url", "nope"}, {"bounds", bounds}}, "Invalid browser tab"},
      {"browser_open", {{"id", "ok"}, {"url", "nope"}, {"bounds", {-1, 0, 0, 0}}}, "Enter a valid web address"},
      {"browser_open", {{"id", "ok"}, {"url", "https://x:y@example.com/"}, {"bounds", bounds}},
       "Only HTTP and HTTPS pages without embedded credentials are allowed"},
      {"browser_open", {{"id", "ok"}, {"url", "http://localhost./"}, {"bounds", bounds}},
       "Local app addresses cannot be opened in the browser pane"},
      {"browser_open", {{"id", "ok"}, {"url", "https://example.com/"}, {"bounds", {0, 0, 20000.5, 1}}},
       "Invalid browser pane bounds"},
      {"browser_open", {{"id", "ok"}, {"url", "https://example.com/"}, {"bounds", {0, 0, 0.5, 1}}},
       "Invalid browser pane bounds"},
      {"browser_open", {{"id", "ok"}, {"url", "https://example.com/"}, {"bounds", {-0.1, 0, 1, 1}}},
       "Invalid browser pane bounds"},
      {"browser_open", {{"id", "ok"}, {"url", "https://example.com/"}, {"bounds", {1, 2, 3}}},
       "invalid args `bounds` for command `browser_open`: invalid length 3, expected a tuple of size 4"},
      {"browser_open", {{"id", "ok"}, {"url", "https://example.com/"}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}}}},
       "invalid args `bounds` for command `browser_open`: missing field `height`"},
      {"browser_open", {{"id", "ok"}, {"url", "https://example.com/"}, {"bounds", {0, 0, "1", 1}}},
       "invalid args `bounds` for command `browser_open`: invalid type: string \"1\", expected f64"},
      {"browser_layout", {{"id", "no pane"}, {"bounds", {0, 0, 0, 0}}, {"visible", true}}, "Invalid browser pane bounds"},
      {"browser_layout", {{"id", "other"}, {"bounds", {0, 0, 1, 1}}, {"visible", true}}, "Browser tab is closed"},
      {"browser_layout", {{"id", "p"}, {"bounds", {0, 0, 20000, 20000}}, {"visible", false}}, "ok"},
      {"browser_layout", {{"id", "p"}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"z", "?"}}},
                          {"visible", true}}, "ok"},
      {"browser_navigate", {{"id", "other"}, {"url", "nope"}}, "Browser tab is closed"},
      {"browser_navigate", {{"id", "p"}, {"url", "ftp://example.com/"}},
       "Only HTTP and HTTPS pages without embedded credentials are allowed"},
      {"browser_action", {{"id", "other"}, {"action", "Back"}}, "Browser tab is closed"},
      {"browser_action", {{"id", "p"}, {"action", "Back"}}, "Unknown browser action"},
      {"browser_action", {{"id", "p"}, {"action", "stop"}}, "ok"},
      {"browser_status", {{"id", ""}}, "Invalid browser tab"},
      {"browser_status", {{"id", id80 + "a"}}, "Invalid browser tab"},
      {"browser_status", {{"id", id80}}, "Browser tab is closed"},
      {"browser_status", {{"id", "a/b"}}, "Invalid browser tab"},
      {"browser_status", {{"id", "a b"}}, "Invalid browser tab"},
      {"browser_status", {{"id", "caf\xC3\xA9"}}, "Invalid browser tab"},
      {"browser_close", {{"id", "a_b"}}, "Invalid browser tab"},
      {"browser_open_current_external", {{"id", "other"}}, "Browser tab is closed"},
      {"browser_open_chrome", {{"url", "http://LocalHost:3000/"}}, "Local app addresses cannot be opened in the browser pane"},
      {"browser_open_chrome", {{"url", "http://[::1]/"}}, "Local app addresses cannot be opened in the browser pane"},
  };
  // The rows share one program and run in order, so a row that closed pane p would change what the
  // rows after it get.
  for (const auto& c : cases) EXPECT_EQ(error_of(program.call(c.command, c.args)), c.want) << c.command << " " << c.args;
  // The router answers other web views before any command does.
  EXPECT_EQ(error_of(program.call("browser_status", {{"id", "p"}}, {.webview = "browser-p"})),
            "Custom command IPC is only available to the main webview");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  // The refused browser_open_chrome rows must not have reached either browser.
  EXPECT_TRUE(chrome.calls().empty());
  EXPECT_TRUE(default_browser.calls().empty());
}

TEST_F(BrowserProgramTest, PanesOpenOnceCloseTwiceAndReportWhatTheirPagesDo) {
  Program program(env, options());
  const Json open = {{"id", "p"}, {"url", "https://ada.example/start?secret=1#top"}, {"bounds", {10, 20, 300, 400}}};
  EXPECT_EQ(program.call("browser_open", open)["ok"], true);
  // The event leaves out the query and the fragment, so "secret=1" does not reach the payload.
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"],
            navigation("p", "https://ada.example/start", false, false));
  // Differs from the first open in address and in the form and size of its bounds. It is used
  // again after the close, where it must take effect.
  Json again = open;
  again["url"] = "https://other.example/";
  again["bounds"] = {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}};
  EXPECT_EQ(program.call("browser_open", again)["ok"], true);  // changes nothing

  // A data address from the page: refused, and no public address.
  EXPECT_EQ(program.page("browser-p", {{"navigate", "data:text/html,<p>x"}, {"gesture", true}})["value"],
            Json({{"made", false}}));
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"], navigation("p", "", true, false));
  // A link click under the internal policy loads in the pane.
  EXPECT_EQ(program.page("browser-p", {{"navigate", "https://ada.example/next"}, {"gesture", true}})["value"],
            Json({{"made", true}}));
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"], navigation("p", "https://ada.example/next", false, false));
  program.page("browser-p", {{"title", "Reset your Password"}});
  // A title with "Password" in it is replaced by the page's host before the front end hears of it.
  EXPECT_EQ(program.wait_event("browser-title")["payload"], Json({{"id", "p"}, {"title", "ada.example"}}));
  // Unlike the navigation event, the new-tab event keeps query and fragment, since the front end
  // needs the full address to open the tab.
  program.page("browser-p", {{"open", "https://ada.example/new?q=1#h"}, {"gesture", true}});
  EXPECT_EQ(program.wait_event("browser-new-tab")["payload"],
            Json({{"sourceId", "p"}, {"url", "https://ada.example/new?q=1#h"}}));

  EXPECT_EQ(program.call("browser_action", {{"id", "p"}, {"action", "back"}})["ok"], true);
  // Going back from /next lands on /start. Had the second open or the refused data address entered
  // the history, one of them would stand here instead.
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"],
            navigation("p", "https://ada.example/start", false, false));
  // /start is the first entry, so there is nothing behind it and /next lies ahead. The title set
  // on /next is not reported for this page.
  EXPECT_EQ(program.call("browser_status", {{"id", "p"}})["value"],
            Json({{"url", "https://ada.example/start"},
                  {"title", ""},
                  {"canGoBack", false},
                  {"canGoForward", true},
                  {"loading", false}}));

  EXPECT_EQ(program.call("browser_close", {{"id", "p"}})["ok"], true);
  // Closing a pane that is already gone succeeds, so the front end may repeat a close. Reading its
  // status does not.
  EXPECT_EQ(program.call("browser_close", {{"id", "p"}})["ok"], true);
  EXPECT_EQ(error_of(program.call("browser_status", {{"id", "p"}})), "Browser tab is closed");
  // Reopened, it starts afresh.
  EXPECT_EQ(program.call("browser_open", again)["ok"], true);
  // The same arguments that changed nothing while the pane was open now load their address, so the
  // close left no old pane behind.
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"], navigation("p", "https://other.example/", false, false));
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_TRUE(chrome.calls().empty());
  EXPECT_TRUE(default_browser.calls().empty());
}

TEST_F(BrowserProgramTest, SignInPagesGoToTheDefaultBrowserUnderEitherPolicy) {
  Program program(env, options());
  const Json bounds = {0, 0, 100, 100};
  ASSERT_EQ(program.call("browser_open", {{"id", "p"}, {"url", "https://ada.example/"}, {"bounds", bounds}})["ok"], true);
  // Takes the event of the opening page, so that the next wait gets the one for the sign-in
  // address.
  program.wait_event("browser-navigation");

  // Still under the internal policy. "Login" counts as a path segment whatever its case, even in
  // the middle of the path, and the command itself answers ok although the pane does not load the
  // page.
  ASSERT_EQ(program.call("browser_navigate", {{"id", "p"}, {"url", "https://ada.example/a/Login/b?x=1"}})["ok"], true);
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"],
            navigation("p", "https://ada.example/a/Login/b", true, true));
  ASSERT_TRUE(handled(default_browser, 1));

  ASSERT_EQ(program.call("browser_set_link_policy", {{"internal", false}})["ok"], true);
  // Here a query parameter marks the sign-in page. The external policy would send an ordinary link
  // to Chrome, but this one must still go to the default browser.
  EXPECT_EQ(program.page("browser-p", {{"navigate", "https://ada.example/?redirect_uri=x"}, {"gesture", true}})["value"],
            Json({{"made", false}}));
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"], navigation("p", "https://ada.example/", true, true));
  ASSERT_TRUE(handled(default_browser, 2));
  // The browser gets the full addresses, while the events above show them without their queries,
  // which a sign-in needs to work.
  EXPECT_EQ(links(default_browser),
            (std::vector<std::string>{"https://ada.example/a/Login/b?x=1", "https://ada.example/?redirect_uri=x"}));

  // A page's own navigation to one (a script, a frame) opens nothing.
  program.page("browser-p", {{"navigate", "https://accounts.google.com/"}});
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"],
            navigation("p", "https://accounts.google.com/", true, false));
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  // Checked after the program has ended, so a late hand-over by the ungestured navigation would be
  // counted too.
  EXPECT_EQ(default_browser.calls().size(), 2u);
  EXPECT_TRUE(chrome.calls().empty());
}

TEST_F(BrowserProgramTest, ChromeGetsAddressesAndTheLinkPolicyIsInternalAgainAfterARestart) {
  const Json open = {{"id", "p"}, {"url", "https://ada.example/"}, {"bounds", {0, 0, 100, 100}}};
  {
    // The inner scope ends the first program before the second starts on the same environment,
    // which makes this a restart and not two programs side by side.
    Program program(env, options());
    EXPECT_EQ(program.call("browser_open_chrome", {{"url", "https://ada.example/x?y=1#z"}})["ok"], true);
    // Waiting after each hand-over keeps the recorded calls in the order of the commands, on which
    // the list below relies.
    ASSERT_TRUE(handled(chrome, 1));

    ASSERT_EQ(program.call("browser_set_link_policy", {{"internal", false}})["ok"], true);
    ASSERT_EQ(program.call("browser_open", open)["ok"], true);  // explicit: it loads
    EXPECT_EQ(program.wait_event("browser-navigation")["payload"], navigation("p", "https://ada.example/", false, false));
    // The same click is made again after the restart. Here it goes to Chrome and the pane does not
    // load it.
    EXPECT_EQ(program.page("browser-p", {{"navigate", "https://bob.example/"}, {"gesture", true}})["value"],
              Json({{"made", false}}));
    EXPECT_EQ(program.wait_event("browser-navigation")["payload"], navigation("p", "https://bob.example/", true, true));
    ASSERT_TRUE(handled(chrome, 2));
    // The pane still shows ada.example, because the bob.example link left it untouched, so that is
    // the address handed over.
    EXPECT_EQ(program.call("browser_open_current_external", {{"id", "p"}})["ok"], true);
    ASSERT_TRUE(handled(chrome, 3));
    auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  }
  EXPECT_EQ(links(chrome), (std::vector<std::string>{"https://ada.example/x?y=1#z", "https://bob.example/",
                                                     "https://ada.example/"}));

  Program program(env, options());
  ASSERT_EQ(program.call("browser_open", open)["ok"], true);
  program.wait_event("browser-navigation");
  // "made" is true this time: the external policy set in the first run was not kept.
  EXPECT_EQ(program.page("browser-p", {{"navigate", "https://bob.example/"}, {"gesture", true}})["value"],
            Json({{"made", true}}));
  EXPECT_EQ(program.wait_event("browser-navigation")["payload"], navigation("p", "https://bob.example/", false, false));
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  // The record covers both runs, so three calls mean that the second program handed nothing over.
  EXPECT_EQ(chrome.calls().size(), 3u);
  EXPECT_TRUE(default_browser.calls().empty());
}

}  // namespace
