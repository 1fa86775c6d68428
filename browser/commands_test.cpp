// The pane commands on the test backend: the caller check before everything, the status read
// with its bounded wait, and the choice of the outside browser.

#include "browser/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "core/tasks.h"
#include "platform/testing/fakes.h"
#include "shell/testing/test_backend.h"

namespace browser {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Runs the rows as tasks from any caller: the router's own admission of the main web view
// alone would hide the commands' own check.
class PaneCommandsTest : public ::testing::Test {
 protected:
  // Member order matters here: launcher is built first, then rows, which hands it to the commands,
  // then app, whose handler copies the rows pointer. Moving app above rows would copy a pointer
  // that is not yet set.
  PaneCommandsTest()
      : rows(std::make_shared<std::vector<dispatch::Command>>(commands({.launcher = launcher, .status_wait = 200ms}))),
        app([rows = rows](shell::AppHandle& a, shell::Invoke& call) {
          for (const auto& row : *rows)
            if (row.name == call.command) {
              // The task holds a reference into the vector, so rows must not be resized or
              // released while a call runs. The app handle and the invoke are copied because the
              // handler returns before the task ends.
              core::Runtime::instance().spawn([&row, a, call]() mutable { row.glue(a, call); });
              return true;
            }
          return false;
        }) {
    app.view("main");
  }

  shelltest::Outcome call(const std::string& command, Json args, const std::string& as = "main") {
    return app.call(command, std::move(args), as);
  }
  // Folds success into the text "ok", so one comparison tells a wrong refusal from no refusal at
  // all.
  static std::string error_of(const shelltest::Outcome& o) { return o.ok ? "ok" : o.value.get<std::string>(); }

  std::shared_ptr<platform::FakeLauncher> launcher = std::make_shared<platform::FakeLauncher>();
  std::shared_ptr<std::vector<dispatch::Command>> rows;
  shelltest::TestApp app;
};

// Several rows carry arguments that would fail by themselves, such as the id "bad id", the address
// "nope" or an x of -1. Getting kNotMainApp for them shows that the caller is checked first.
TEST_F(PaneCommandsTest, EveryCommandAnswersTheMainWebViewOnly) {
  const Json bounds = {1, 2, 3, 4};
  const std::pair<const char*, Json> calls[] = {
      {"browser_open", {{"id", "bad id"}, {"url", "nope"}, {"bounds", bounds}}},
      {"browser_navigate", {{"id", "p"}, {"url", "https://example.com/"}}},
      {"browser_layout", {{"id", "p"}, {"bounds", {-1, 0, 0, 0}}, {"visible", true}}},
      {"browser_close", {{"id", "p"}}},
      {"browser_status", {{"id", "p"}}},
      {"browser_action", {{"id", "p"}, {"action", "nope"}}},
      {"browser_open_current_external", {{"id", "p"}}},
      {"browser_open_chrome", {{"url", "https://example.com/"}}},
      {"browser_set_link_policy", {{"internal", false}}},
  };
  // A command added without a row above makes the counts differ and stops the test here.
  ASSERT_EQ(std::size(calls), rows->size());
  for (const char* as : {"browser-p", "whatsapp-web", "settings"})
    for (const auto& [command, args] : calls) EXPECT_EQ(error_of(call(command, args, as)), kNotMainApp) << command;
  // The refusals must also leave no trace: nothing launched, the policy still internal despite the
  // call with internal false, and no pane created.
  EXPECT_TRUE(launcher->calls().empty());
  EXPECT_TRUE(internal_links());
  EXPECT_TRUE(app.rec->children.empty());
}

TEST_F(PaneCommandsTest, StatusReadsThePaneAndWaitsForItsStateBoundedly) {
  ASSERT_TRUE(call("browser_open", {{"id", "p"}, {"url", "https://example.com/a?q=1#f"}, {"bounds", {0, 0, 9, 9}}}).ok);
  auto pane = app.rec->child("browser-p");
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->request().scripts.at(0).source, link_script());
  pane->set_title("Welcome");
  auto status = call("browser_status", {{"id", "p"}});
  ASSERT_TRUE(status.ok) << status.value;
  // Comparing the dumped text fixes the order of the keys as well as their values. The address
  // opened with ?q=1#f comes back without query and fragment.
  EXPECT_EQ(status.value.dump(),
            R"({"url":"https://example.com/a","title":"Welcome","canGoBack":false,"canGoForward":false,"loading":false})");

  // The state read takes longer than the wait.
  std::atomic<int> reads = 0;
  // One status call reads twice, address first and state second. The counter gives 0 for the
  // first, which passes, and 1 for the second, which sleeps 400 ms against the fixture's wait of
  // 200 ms.
  app.rec->before_snapshot = [&]() -> core::Status {
    if (reads++ % 2 == 1) std::this_thread::sleep_for(400ms);
    return {};
  };
  EXPECT_EQ(error_of(call("browser_status", {{"id", "p"}})), kStatusTimedOut);
  // The state read ends without an answer.
  reads = 0;
  // With the counter back at 0, only the second read fails, so the address is there but the state
  // is not. The caller gets the dropped-channel text instead of "the view went away".
  app.rec->before_snapshot = [&]() -> core::Status {
    if (reads++ == 1) return core::fail("the view went away");
    return {};
  };
  EXPECT_EQ(error_of(call("browser_status", {{"id", "p"}})), kStatusDropped);
  // The address read failing is the shell's own text.
  app.rec->before_snapshot = [] { return core::fail("no address"); };
  EXPECT_EQ(error_of(call("browser_status", {{"id", "p"}})), "no address");
  // The same failed address read has a fixed text in this command, while browser_status passes the
  // reason on.
  EXPECT_EQ(error_of(call("browser_open_current_external", {{"id", "p"}})), kCannotReadAddress);
}

TEST_F(PaneCommandsTest, BoundsInEitherFormPlaceThePaneAndASecondOpenChangesNothing) {
  const Json object = {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 400}};
  ASSERT_TRUE(call("browser_open", {{"id", "p"}, {"url", "https://example.com/"}, {"bounds", {10, 20, 300, 400}}}).ok);
  auto pane = app.rec->child("browser-p");
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->bounds, (shell::ViewBounds{10, 20, 300, 400}));
  // Moves the pane away from its first rectangle, so that finding it there again later proves that
  // the object form was read.
  ASSERT_TRUE(call("browser_layout", {{"id", "p"}, {"bounds", {1, 1, 1, 1}}, {"visible", false}}).ok);
  ASSERT_TRUE(app.run_until([&] { return !pane->visible; }));
  ASSERT_TRUE(call("browser_open", {{"id", "p"}, {"url", "https://other.example/"}, {"bounds", object}}).ok);
  ASSERT_TRUE(call("browser_layout", {{"id", "p"}, {"bounds", object}, {"visible", false}}).ok);
  ASSERT_TRUE(app.run_until([&] { return pane->bounds == shell::ViewBounds{10, 20, 300, 400}; }));
  EXPECT_FALSE(pane->visible);
  // The single entry shows that the second open did not load its address, although it answered ok.
  EXPECT_EQ(pane->history(), std::vector<std::string>{"https://example.com/"});

  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  EXPECT_TRUE(valid_bounds({0, 0, 20000, 20000}));
  EXPECT_TRUE(valid_bounds({0, 0, 1, 1}));
  // Each rectangle breaks one rule. NaN needs its own case because every ordered comparison with
  // it is false, so a check that only looks for values below a limit would let it pass.
  for (const BrowserBounds bad : {BrowserBounds{inf, 0, 1, 1}, BrowserBounds{0, nan, 1, 1}, BrowserBounds{0, 0, inf, 1},
                                  BrowserBounds{0, 0, 1, 20000.5}, BrowserBounds{-1, 0, 1, 1}, BrowserBounds{0, 0, 0.5, 1}})
    EXPECT_FALSE(valid_bounds(bad)) << bad.x << " " << bad.y << " " << bad.width << " " << bad.height;
}

TEST(OpenExternal, ChromeByItsEntryTheDefaultBrowserByOpen) {
  using platform::DesktopApp;
  platform::FakeLauncher launcher;
  const DesktopApp chromium{"chromium.desktop", "Chromium", "/x/chromium.desktop", "chromium"};
  const DesktopApp chrome{"google-chrome.desktop", "Google Chrome", "/x/google-chrome.desktop", "chrome"};
  EXPECT_EQ(open_external(launcher, "https://example.com/", true).error(), kExternalFailed);  // none installed
  launcher.set_applications({chromium});
  EXPECT_TRUE(open_external(launcher, "https://example.com/a", true));
  // Chromium comes first in the list, yet Chrome must be chosen: the preference does not follow
  // the list order.
  launcher.set_applications({chromium, chrome});
  EXPECT_TRUE(open_external(launcher, "https://example.com/b", true));
  EXPECT_TRUE(open_external(launcher, "https://example.com/c", false));
  using Call = platform::FakeLauncher::Call;
  // Three records for four attempts: the one with no browser installed reached no launcher call.
  // The Chrome route waits for the tool to finish, the default route only for its start.
  EXPECT_EQ(launcher.calls(),
            (std::vector<Call>{{"open_with", "/x/chromium.desktop https://example.com/a", platform::Wait::finished},
                               {"open_with", "/x/google-chrome.desktop https://example.com/b", platform::Wait::finished},
                               {"open", "https://example.com/c", platform::Wait::started}}));
  // Both routes replace the launcher's own text with kExternalFailed.
  launcher.fail_with("gio failed");
  EXPECT_EQ(open_external(launcher, "https://example.com/", true).error(), kExternalFailed);
  EXPECT_EQ(open_external(launcher, "https://example.com/", false).error(), kExternalFailed);
}

}  // namespace
}  // namespace browser
