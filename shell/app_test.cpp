/*
 * Builds the shell on a test backend and checks commands, events, child views, plugins, start-up
 * and exit by comparing replies and what the backend recorded. In the fixture, builder() prepares
 * a Builder, build() turns it into the stored app, and call() dispatches an Invoke and returns
 * what its Reply wrote. build() has to come before view() and call(), since both reach the app
 * through that stored member. The backend's record, the handler's call count and one kept reply
 * are shared between the fixture and the running app. Tests outside the fixture cover replies,
 * folders, origins and a restart, which runs this program again as a child process.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "config/context.h"
#include "core/process.h"
#include "shell/paths.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"

namespace config {
const AssetTable& shell_testdata_assets();
}

namespace shell {
namespace {

using core::Json;
using core::OrderedJson;

using shelltest::Recorded;
using shelltest::TestBackend;

class FakePlugin : public Plugin {
 public:
  FakePlugin(std::string name, std::shared_ptr<std::vector<std::string>> log, std::string fail = "")
      : name_(std::move(name)), log_(std::move(log)), fail_(std::move(fail)) {}
  std::string name() const override { return name_; }
  core::Status start(AppHandle&) override {
    // The name is logged before the failure is decided, so a plugin that refuses to start still
    // shows up in the log.
    log_->push_back(name_);
    if (!fail_.empty()) return core::fail(fail_);
    return {};
  }
  void invoke(AppHandle&, std::string_view command, Invoke& call) override {
    // `command` holds only the part after the bar: "plugin:process|restart" arrives as "restart"
    // and is answered with "process ran restart".
    call.reply.resolve(name_ + " ran " + std::string(command));
  }

 private:
  std::string name_;
  // Shared with the test and the other plugins, because the plugin itself is moved into the
  // builder while the test goes on reading the log.
  std::shared_ptr<std::vector<std::string>> log_;
  std::string fail_;
};

// What a Reply delivered. `answered` is separate from `ok` because a rejected call and one still
// waiting both have `ok` false.
struct Outcome {
  bool answered = false;
  bool ok = false;
  OrderedJson value;
};

class ShellTest : public testsupport::IsolatedTest {
 protected:
  static config::StartupContext context() {
    return config::build_context(config::shell_testdata_assets());
  }

  // The application commands "hello" (answers at once) and "later" (keeps the reply).
  Builder builder() {
    Builder b(context());
    b.main_queue(queue);
    b.invoke_handler([this](AppHandle&, Invoke& call) {
      // Counted before the command is looked at, so a call the handler declines counts as well.
      ++handler_calls;
      if (call.command == "hello") {
        call.reply.resolve("hi");
        return true;
      }
      if (call.command == "later") {
        // Storing a copy keeps the reply open after the handler returns; without it the last copy
        // would go and the call would be rejected.
        kept.emplace(call.reply);
        return true;
      }
      // False tells the shell that the command is unknown here, which the caller sees as "Command
      // nothing not found".
      return false;
    });
    return b;
  }

  AppHandle& build(Builder b) {
    auto built = b.build(std::make_unique<TestBackend>(rec));
    EXPECT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    return app->handle();
  }

  // Returns the web view with this label and creates a window only when there is none, so repeated
  // calls give the same view and a child view's label finds the child.
  std::shared_ptr<WebView> view(const std::string& label) {
    if (auto v = app->handle().get_webview(label)) return v;
    WindowRequest window_request;
    window_request.label = label;
    window_request.url = std::string(kLocalOrigin) + "/index.html";
    // The title and the size below are what the window queries in the core command test expect
    // back.
    window_request.title = label == "main" ? "TolvekOS" : label;
    window_request.width = 1440;
    window_request.height = 900;
    auto created = app->handle().create_window(window_request);
    EXPECT_TRUE(created) << created.error();
    return *created;
  }

  // Sends one command as if from the page `label` and returns a copy of the outcome taken right
  // after dispatch. An answer that comes later is not seen through that copy. The default origin
  // is admitted as one of the program's own pages.
  Outcome call(std::string command, Json args = Json::object(), std::string label = "main",
               Origin origin = {}) {
    // Held by the reply's callback too, since a kept reply can fire after this method has
    // returned.
    auto out = std::make_shared<Outcome>();
    Invoke invoke{std::move(command),
                  std::move(args),
                  false,
                  view(label),
                  std::move(origin),
                  Reply([out](bool ok, OrderedJson v) {
                    *out = {true, ok, std::move(v)};
                  })};
    app->handle().dispatch(std::move(invoke));
    return *out;
  }

  // Declared before `app` and so destroyed after it; the app works with this queue, and its
  // handler writes to the fixture's members.
  core::MainQueue queue;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  int handler_calls = 0;
  std::optional<Reply> kept;
  std::optional<App> app;
};

TEST_F(ShellTest, AdmitsCallsInOrderOriginThenPermissionThenHandler) {
  auto log = std::make_shared<std::vector<std::string>>();
  // Only "process" is registered. "plugin:updater|check" therefore passes the permission check and
  // fails at the lookup, while "plugin:process|exit" is refused although its plugin exists.
  // plugin() hands back the builder it was called on, so the chain has to be moved into build().
  build(std::move(builder().plugin(std::make_unique<FakePlugin>("process", log))));
  const Origin remote{false, "https://example.com/page"};
  struct Case {
    std::string command;
    std::string label;
    Origin origin;
    bool ok;
    OrderedJson value;
    // Shows how far a call got: "hello" from a remote page gives 0 because the origin check stops
    // it first, and "nothing" gives 1 because the handler saw it and declined.
    int handler_calls;  // how often the application's handler ran for this call
  } cases[] = {
      {"hello", "main", {}, true, "hi", 1},
      {"hello", "main", remote, false, "Command hello is not allowed for remote pages", 0},
      {"hello", "pane", {}, true, "hi", 1},  // the application's handler rules on labels itself
      {"nothing", "main", {}, false, "Command nothing not found", 1},
      {"plugin:app|version", "main", {}, true, "0.1.37", 0},
      {"plugin:app|version", "main", remote, false, "plugin:app|version not allowed for this page",
       0},
      {"plugin:window|title",
       "pane",
       {},
       false,
       "plugin:window|title not allowed for this page",
       0},
      {"plugin:window|close",
       "main",
       {},
       false,
       "plugin:window|close not allowed for this page",
       0},
      {"plugin:global-shortcut|register",
       "main",
       {},
       false,
       "plugin:global-shortcut|register not allowed for this page",
       0},
      {"plugin:window", "main", {}, false, "plugin:window not allowed for this page", 0},
      {"plugin:process|restart", "main", {}, true, "process ran restart", 0},
      {"plugin:process|exit",
       "main",
       {},
       false,
       "plugin:process|exit not allowed for this page",
       0},
      {"plugin:updater|check", "main", {}, false, "plugin updater not found", 0},
      {"plugin:menu|new",
       "main",
       {},
       false,
       "plugin:menu|new is not available in this window backend",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.label);
    // The counter runs on across the rows, so each row compares the difference.
    int before = handler_calls;
    Outcome out = call(c.command, Json::object(), c.label, c.origin);
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(handler_calls - before, c.handler_calls);
  }
}

TEST_F(ShellTest, CoreCommandsAnswerFromContextWindowStateAndPaths) {
  build(builder());
  view("main");
  // The expected folders start from the isolated home, not from the home of whoever runs the
  // tests.
  std::string home = env.home().string();
  struct Case {
    std::string command;
    Json args;
    OrderedJson value;
  } cases[] = {
      {"plugin:app|name", {}, "TolvekOS"},
      {"plugin:app|identifier", {}, "com.velmarix.tolvekos"},
      {"plugin:app|shell_version", {}, kShellVersion},
      {"plugin:app|bundle_type", {}, nullptr},
      {"plugin:window|title", {}, "TolvekOS"},
      {"plugin:window|title", {{"label", "main"}}, "TolvekOS"},
      {"plugin:window|is_visible", {}, true},
      {"plugin:window|inner_size", {}, {{"width", 1440}, {"height", 900}}},
      {"plugin:window|get_all_windows", {}, OrderedJson::array({"main"})},
      {"plugin:webview|get_all_webviews",
       {},
       OrderedJson::array({{{"label", "main"}, {"windowLabel", "main"}}})},
      {"plugin:path|resolve_directory",
       {{"directory", 13}},
       home + "/Library/Application Support/com.velmarix.tolvekos"},
      {"plugin:path|resolve_directory",
       {{"directory", 17}, {"path", "x.log"}},
       home + "/Library/Logs/com.velmarix.tolvekos/x.log"},
      {"plugin:path|join", {{"paths", {"a", "b/../c", "d/"}}}, "a/c/d"},
      {"plugin:path|normalize", {{"path", "/a/./b//c/"}}, "/a/b/c"},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
  };
  // The path rows also fix the clean-up rules: joining "a", "b/../c" and "d/" gives "a/c/d", as
  // the parent step cancels "b" and the trailing slash goes, and the extension of "c.tar.gz" is
  // just "gz".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Outcome out = call(c.command, c.args);
    ASSERT_TRUE(out.answered);
    // For a rejected call the value is the error text, so printing it explains the failure.
    EXPECT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(out.value, c.value);
  }

  // Calls that must be rejected with exactly this text. For the list ["a", 1] the message names
  // the argument `paths` and not the position of the bad element. An id of -1 is an integer of the
  // right kind but outside u64, hence "invalid value" and not "invalid type".
  struct Refusal {
    std::string command;
    Json args;
    std::string error;
  } refusals[] = {
      {"plugin:window|title", {{"label", "nowhere"}}, "window `nowhere` not found"},
      {"plugin:window|set_fullscreen",
       {},
       "invalid args `value` for command `plugin:window|set_fullscreen`: command "
       "plugin:window|set_fullscreen missing required key value"},
      {"plugin:path|join",
       {{"paths", {"a", 1}}},
       "invalid args `paths` for command `plugin:path|join`: invalid type: integer `1`, expected a string"},
      {"plugin:event|unlisten",
       {{"event", "e"}, {"eventId", -1}},
       "invalid args `eventId` for command `plugin:event|unlisten`: invalid value: integer `-1`, expected u64"},
      {"plugin:event|emit_to",
       {{"event", "e"}, {"target", {{"label", 3}}}},
       "invalid args `target` for command `plugin:event|emit_to`: invalid type: integer `3`, expected a label"},
      {"plugin:path|resolve_directory",
       {{"directory", 2}},
       "directory 2 is not available in this window backend"},
      {"plugin:event|emit", {{"event", "bad name"}}, kInvalidEventName},
      {"plugin:window|current_monitor",
       {},
       "plugin:window|current_monitor is not available in this window backend"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.command);
    Outcome out = call(r.command, r.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, r.error);
  }
}

TEST_F(ShellTest, WindowOperationsChangeStateOrAreRefusedWhenTheBackendCannot) {
  build(builder());
  view("main");
  EXPECT_TRUE(call("plugin:window|set_fullscreen", {{"value", true}}).ok);
  EXPECT_EQ(call("plugin:window|is_fullscreen").value, true);

  // The backend reads this flag from the shared record, so it can be switched while the app is in
  // use.
  rec->honour_ops = false;
  Outcome out = call("plugin:window|set_fullscreen", {{"value", false}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "plugin:window|set_fullscreen is not available in this window backend");
  // A refused operation must leave the state alone: the window is still fullscreen although false
  // was asked for.
  EXPECT_EQ(call("plugin:window|is_fullscreen").value, true);
}

// Payloads 1 to 5 identify the emits, so the two lists at the end show who received which one.
TEST_F(ShellTest, EventsReachPagesAndNativeListenersEmitToOnlyItsTarget) {
  AppHandle& handle = build(builder());
  view("main");
  view("pane");
  std::vector<std::string> heard;
  ListenerId id = handle.listen("ping", [&](const Event& e) { heard.push_back(e.payload.dump()); });
  // Must stay silent; a call here would put "wrong event" into `heard` and fail the comparison.
  handle.listen("other", [&](const Event&) { heard.push_back("wrong event"); });

  handle.emit("ping", 1);
  // Aimed at one web view, so neither the other page nor the native listener gets it.
  handle.emit_to("pane", "ping", 2);
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "ping"}, {"payload", 3}}).ok);
  EXPECT_TRUE(
      call("plugin:event|emit_to",
           {{"event", "ping"}, {"target", {{"kind", "Any"}, {"label", "main"}}}, {"payload", 4}})
          .ok);
  // Removes only the native listener: payload 5 still reaches both pages but is absent from
  // `heard`.
  handle.unlisten(id);
  handle.emit("ping", 5);

  // 2 and 4 were targeted and 5 came after the unlisten, which leaves 1 from native code and 3
  // from a page.
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "3"}));
  std::vector<std::string> delivered;
  for (const auto& [label, event] : rec->events)
    delivered.push_back(label + ":" + event.name + "=" + event.payload.dump());
  // An untargeted emit goes to the web views in the order they were created, "main" before "pane".
  EXPECT_EQ(delivered,
            (std::vector<std::string>{"main:ping=1", "pane:ping=1", "pane:ping=2", "main:ping=3",
                                      "pane:ping=3", "main:ping=4", "main:ping=5", "pane:ping=5"}));
}

TEST_F(ShellTest, ChildViewsLieOverTheirWindowAndNeitherCallNorHearEvents) {
  AppHandle& handle = build(builder());
  view("main");
  std::vector<std::string> asked;
  ChildViewRequest request;
  request.label = "kid";
  request.url = "https://example.com/";
  request.bounds = {10, 20, 300, 400};
  // Asked about each navigation, the first page included; returning false keeps the view where it
  // is.
  request.handlers.navigation = [&](const NavigationRequest& n) {
    asked.push_back(n.url);
    return n.url.starts_with("https:");
  };
  auto kid = handle.create_child_view(request);
  ASSERT_TRUE(kid) << kid.error();
  EXPECT_TRUE((*kid)->child());
  // The request named no parent, and the child was placed in "main".
  EXPECT_EQ((*kid)->window(), handle.get_window("main"));
  EXPECT_EQ(handle.get_webview("kid"), *kid);
  EXPECT_EQ((*kid)->url(), "https://example.com/");  // the first page went to the handler too

  // Succeeds even though the handler turns the address down: the result does not tell whether the
  // page changed, which is why the snapshot is checked below.
  ASSERT_TRUE(handle.navigate_view("kid", "http://example.com/"));
  ASSERT_TRUE(handle.place_view("kid", {1, 2, 3, 4}));
  ASSERT_TRUE(handle.show_view("kid", false));
  EXPECT_EQ(asked, (std::vector<std::string>{"https://example.com/", "http://example.com/"}));
  auto snapshot = handle.view_snapshot("kid");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->url, "https://example.com/");  // the refused one was not made
  EXPECT_EQ(rec->child("kid")->bounds, (ViewBounds{1, 2, 3, 4}));
  EXPECT_FALSE(rec->child("kid")->visible);

  handle.emit("ping", 1);
  handle.emit_to("main", "ping", 2);
  handle.emit_to("kid", "ping", 3);
  std::vector<std::string> delivered;
  for (const auto& [label, event] : rec->events) delivered.push_back(label + "=" + event.payload.dump());
  // The broadcast skips the child, and payload 3, sent to "kid" by name, is delivered nowhere.
  EXPECT_EQ(delivered, (std::vector<std::string>{"main=1", "main=2"}));
  EXPECT_EQ(call("hello", Json::object(), "kid").ok, true) << "the shell leaves admission to the handler";

  // The same request is reused with one field changed at a time. Its label "kid" is already taken
  // here too, yet the parent error is reported, so the parent is checked before the label.
  request.parent = "nowhere";
  EXPECT_EQ(handle.create_child_view(request).error(), "no window labelled `nowhere`");
  request.parent = "main";
  EXPECT_EQ(handle.create_child_view(request).error(), "a web view labelled `kid` already exists");
  request.label = "main";
  EXPECT_EQ(handle.create_child_view(request).error(), "a web view labelled `main` already exists");
  // "main" exists but is a window's own web view, and the child view calls accept only children.
  EXPECT_EQ(handle.navigate_view("main", "https://x/").error(), "no child web view labelled `main`");
  std::string elsewhere;
  // Joined before `elsewhere` is read, so the string is complete and not shared between running
  // threads.
  std::thread([&] { elsewhere = handle.show_view("kid", true).error(); }).join();
  EXPECT_EQ(elsewhere, "child web views are changed on the main thread only");

  rec->honour_ops = false;
  // A new label is needed to get past the duplicate check and reach the backend's refusal.
  request.label = "refused";
  EXPECT_EQ(handle.create_child_view(request).error(),
            "failed to create web view `refused`: the test backend refuses child views");
  // A creation that failed in the backend must not leave its label registered.
  EXPECT_EQ(handle.get_webview("refused"), nullptr);
  rec->honour_ops = true;

  ASSERT_TRUE(handle.close_view("kid"));
  EXPECT_EQ(handle.get_webview("kid"), nullptr);
  EXPECT_EQ(handle.close_view("kid").error(), "no child web view labelled `kid`");
}

TEST_F(ShellTest, PageListenersAreKeptOnTheirWebViewUntilUnlisten) {
  build(builder());
  // The reply is the listener's id, which unlisten takes as `eventId`; the 7 is the page's own
  // handler number and is what page_handlers() lists.
  Outcome first = call("plugin:event|listen", {{"event", "tick"}, {"handler", 7}});
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(call("plugin:event|listen", {{"event", "tick"}, {"handler", 8}}).ok);
  EXPECT_EQ(view("main")->page_handlers("tick"), (std::vector<std::uint64_t>{7, 8}));
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "tick"}, {"eventId", first.value}}).ok);
  EXPECT_EQ(view("main")->page_handlers("tick"), std::vector<std::uint64_t>{8});
  // Moving to another address drops the remaining handler 8, since it belonged to the page that
  // was left.
  view("main")->set_url("tolvekos://localhost/other");
  EXPECT_TRUE(view("main")->page_handlers("tick").empty());
}

// A second object of a stored type is refused and the first one stays; asking for a type that was
// never stored gives null.
TEST_F(ShellTest, StateRegistryKeepsOneObjectPerType) {
  AppHandle& handle = build(builder());
  auto first = std::make_shared<int>(1);
  EXPECT_EQ(handle.state<int>(), nullptr);
  EXPECT_TRUE(handle.manage(first));
  EXPECT_FALSE(handle.manage(std::make_shared<int>(2)));
  EXPECT_EQ(handle.state<int>(), first);
  EXPECT_EQ(handle.state<std::string>(), nullptr);
}

TEST_F(ShellTest, PluginsStartInOrderAndAFailedStartStopsTheBuild) {
  auto log = std::make_shared<std::vector<std::string>>();
  AppHandle& handle = build(std::move(builder()
                                          .plugin(std::make_unique<FakePlugin>("deep-link", log))
                                          .plugin(std::make_unique<FakePlugin>("shell", log))
                                          .plugin(std::make_unique<FakePlugin>("updater", log))));
  EXPECT_EQ(handle.plugin_start_order(),
            (std::vector<std::string>{"deep-link", "shell", "updater"}));

  // The same log serves both builds, so the names from the first have to go before the order of
  // the second is checked.
  log->clear();
  core::MainQueue other;
  Builder failing(context());
  failing.main_queue(other)
      .plugin(std::make_unique<FakePlugin>("a", log))
      .plugin(std::make_unique<FakePlugin>("b", log, "no hot keys"))
      .plugin(std::make_unique<FakePlugin>("c", log));
  auto built = failing.build(std::make_unique<TestBackend>(rec));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "plugin b failed to start: no hot keys");
  // "c" is missing because the build stops at the first plugin that fails; "b" is there because it
  // logs before failing.
  EXPECT_EQ(*log, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ShellTest, RunCreatesMainBeforeSetupAndExitsWithTheRequestedCode) {
  std::vector<std::string> seen;
  Builder b = builder();
  b.setup([&](AppHandle& app) -> core::Status {
    // No test code creates a window here, so whatever is listed was made by run() before the setup
    // step.
    for (const auto& w : app.windows()) seen.push_back(w->label());
    seen.push_back(app.get_webview("main")->url());
    // Posted so that the exit happens from the running loop, after setup has returned. The handle
    // is captured by copy because the work outlives this call.
    app.main_queue().post([app] { app.exit(7); });
    return {};
  });
  build(std::move(b));
  EXPECT_EQ(app->run(), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "tolvekos://localhost/index.html"}));
  EXPECT_EQ(rec->created, std::vector<std::string>{"main"});
}

// Work put behind the main page's load runs once the backend reports the load, or right after
// the setup step for a backend that loads no page; once loaded, at once.
TEST_F(ShellTest, WorkAfterTheMainPageLoadWaitsForTheLoad) {
  // Lets the test choose whether the backend claims to load pages, which decides when the waiting
  // work is released.
  class PageBackend : public TestBackend {
   public:
    PageBackend(std::shared_ptr<Recorded> rec, bool pages) : TestBackend(std::move(rec)), pages_(pages) {}
    bool loads_pages() const override { return pages_; }

   private:
    bool pages_;
  };
  for (const bool pages : {false, true}) {
    SCOPED_TRACE(pages);
    std::vector<std::string> seen;
    core::MainQueue own_queue;  // a stopped loop stays stopped: one each
    Builder b(context());
    b.main_queue(own_queue).setup([&](AppHandle& app) -> core::Status {
      app.after_main_page_loaded([&] { seen.push_back("after the load"); });
      // Queued before "setup" is logged but run after it, because the loop takes up posted work
      // only once the setup step has returned.
      app.main_queue().post([&, app] {
        seen.push_back("next event");
        // Without pages the waiting work has already run by now, so this report must not run it a
        // second time.
        app.main_page_loaded();
        app.main_page_loaded();  // once only
        // The load has been reported, so this runs inside the call itself, before the exit below.
        app.after_main_page_loaded([&] { seen.push_back("asked when loaded"); });
        app.exit(0);
      });
      seen.push_back("setup");
      return {};
    });
    auto built = b.build(std::make_unique<PageBackend>(rec, pages));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->run(), 0);
    const std::vector<std::string> expect =
        pages ? std::vector<std::string>{"setup", "next event", "after the load", "asked when loaded"}
              : std::vector<std::string>{"setup", "after the load", "next event", "asked when loaded"};
    EXPECT_EQ(seen, expect);
  }
}

TEST_F(ShellTest, SetupFailureStopsTheLoopWith101) {
  Builder b = builder();
  b.setup([](AppHandle&) -> core::Status { return core::fail("no data folder"); });
  build(std::move(b));
  // Only run() is captured, so the comparison sees exactly the line printed for the failed setup.
  testing::internal::CaptureStderr();
  EXPECT_EQ(app->run(), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no data folder\n");
}

TEST_F(ShellTest, HandlerMayAnswerLaterFromAnotherThreadAndALostReplyIsRejected) {
  build(builder());
  // Dispatches by hand instead of through call(), because the test needs the shared outcome itself
  // to see an answer that arrives afterwards.
  auto later = [&] {
    auto out = std::make_shared<Outcome>();
    app->handle().dispatch(Invoke{
        "later", Json::object(), false, view("main"), {}, Reply([out](bool ok, OrderedJson v) {
          *out = {true, ok, std::move(v)};
        })});
    return out;
  };
  auto answered = later();
  EXPECT_FALSE(answered->answered);
  // The thread gets its own copy of the reply, taken on this thread, and the join makes its answer
  // visible before the check.
  std::thread([reply = *kept] { reply.resolve("done"); }).join();
  EXPECT_EQ(answered->value, "done");

  auto lost = later();
  // The fixture held the last copy, so dropping it rejects the call at once and `answered` is
  // already true on the next line.
  kept.reset();
  ASSERT_TRUE(lost->answered);
  EXPECT_FALSE(lost->ok);
  EXPECT_EQ(lost->value, Reply::kNoReplyError);
}

TEST(ReplyTest, AnswersOnceAndRejectsWhenEveryCopyIsDropped) {
  // Declared outside both blocks because the second callback fires from a destructor at the end of
  // its block.
  std::vector<std::pair<bool, OrderedJson>> sent;
  {
    Reply reply([&](bool ok, OrderedJson v) { sent.emplace_back(ok, std::move(v)); });
    Reply copy = reply;
    copy.resolve(1);
    // The copy has already answered with 1, so this and the next call do nothing; the copies share
    // one answered state.
    reply.reject("late");
    reply.resolve(2);
    EXPECT_TRUE(reply.sent());
  }
  {
    Reply reply([&](bool ok, OrderedJson v) { sent.emplace_back(ok, std::move(v)); });
    Reply copy = reply;
    EXPECT_FALSE(copy.sent());
  }
  // One entry for each block: the resolve from the first, and from the second a single rejection
  // although two copies were dropped.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(true, OrderedJson(1)));
  EXPECT_EQ(sent[1], std::make_pair(false, OrderedJson(Reply::kNoReplyError)));
}

// An empty HOME is treated like an unset one, and "\xff", a byte that cannot occur in UTF-8, has
// an error of its own.
TEST(PathsTest, ConfigFolderFollowsHome) {
  struct Case {
    const char* home;  // nullptr: unset
    core::Result<std::filesystem::path> config;
  } cases[] = {
      {"/home/u",
       std::filesystem::path("/home/u/Library/Application Support/com.velmarix.tolvekos")},
      {nullptr, core::fail(kHomeUnset)},
      {"", core::fail(kHomeUnset)},
      {"/home/\xff", core::fail(kHomeNotUtf8)},
  };
  testsupport::IsolatedEnv env;
  for (const auto& c : cases) {
    if (c.home)
      setenv("HOME", c.home, 1);
    else
      unsetenv("HOME");
    // Whole results are compared, so one check covers both paths and errors. The fallback text is
    // needed because a null `const char*` must not be streamed.
    EXPECT_EQ(app_config_dir("com.velmarix.tolvekos"), c.config) << (c.home ? c.home : "(unset)");
  }
  // The last row left HOME unusable, and dereferencing the result below needs a success.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*app_log_dir("id"), std::filesystem::path("/home/u/Library/Logs/id"));
}

TEST(PathsTest, DataDirIsCreatedOnFirstUseAndStable) {
  testsupport::IsolatedEnv env;
  shelltest::TestApp app;
  auto first = data_dir(app.handle());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, env.home() / "Library/Application Support/com.velmarix.tolvekos");
  EXPECT_TRUE(std::filesystem::is_directory(*first));
  // The folder exists by now, and the second call must return the same path and not fail on it.
  EXPECT_EQ(data_dir(app.handle()), first);
}

TEST(OriginTest, OnlyTheProgramsOwnOriginIsLocal) {
  EXPECT_TRUE(origin_of("tolvekos://localhost").local);
  EXPECT_TRUE(origin_of("tolvekos://localhost/index.html").local);
  // Begins with the same text as the program's origin but names another host, so comparing the
  // prefix alone would wrongly accept it.
  EXPECT_FALSE(origin_of("tolvekos://localhost.example.com/").local);
  // The right host under another scheme is still remote.
  EXPECT_FALSE(origin_of("https://localhost/").local);
  EXPECT_EQ(origin_of("https://a.example/").url, "https://a.example/");
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// In the child (TOLVEKOS_RESTART_CHILD set) the first run asks for a restart and the second
// ends; each prints its argument vector.
TEST(ShellRestartTest, RestartReExecutesTheProgramWithTheSameArguments) {
  // One test body plays two roles: without the variable it starts the child and checks its output,
  // with it the code below runs as the child.
  if (std::getenv("TOLVEKOS_RESTART_CHILD") == nullptr) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    // The filter limits the child to this test. Removing TOLVEKOS_RESTART_RUNS makes its count
    // start at 1 even if the variable was set outside.
    auto out = core::run_process({
        .program = self.string(),
        .args = {"--gtest_filter=ShellRestartTest.*", "an argument"},
        .env_changes = {{"TOLVEKOS_RESTART_CHILD", "1"}, {"TOLVEKOS_RESTART_RUNS", std::nullopt}},
        .timeout = std::chrono::seconds(60),
    });
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->success()) << out->out << out->err;
    std::string args = self.string() + " --gtest_filter=ShellRestartTest.* an argument";
    EXPECT_NE(out->out.find("run 1: " + args + "\n"), std::string::npos) << out->out;
    EXPECT_NE(out->out.find("run 2: " + args + "\n"), std::string::npos) << out->out;
    return;
  }
  const char* runs_text = std::getenv("TOLVEKOS_RESTART_RUNS");
  // The count is kept in the environment because that survives re-executing the program while
  // memory does not: unset gives 0 + 1 = 1, and after the restart "1" gives 2.
  int runs = (runs_text ? std::atoi(runs_text) : 0) + 1;
  setenv("TOLVEKOS_RESTART_RUNS", std::to_string(runs).c_str(), 1);
  std::ifstream cmdline("/proc/self/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Linux ends each argument in this file with a zero byte. They all become spaces, and the one
  // left after the last argument is cut off when printing.
  std::replace(args.begin(), args.end(), '\0', ' ');
  std::printf("run %d: %s\n", runs, args.substr(0, args.size() - 1).c_str());
  // Output still in the buffer would be lost when the program is replaced, and the parent would
  // not find "run 1".
  std::fflush(stdout);

  core::MainQueue queue;
  Builder b(config::build_context(config::shell_testdata_assets()));
  b.main_queue(queue).setup([runs](AppHandle& app) -> core::Status {
    if (runs == 1)
      app.request_restart();
    else
      app.exit(0);
    return {};
  });
  auto app = b.build(std::make_unique<TestBackend>(std::make_shared<Recorded>()));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run(), 0);
  // Only the restarted process may pass here: a first run that returned from run() would arrive
  // with 1 and fail.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace shell
