/*
 * Sends calls through a test shell, or straight to handle, and checks the replies; the last tests
 * look at the table itself. The fixture's rows differ in argument kinds, result form and mode,
 * while the concurrency tests build small tables whose bodies block until the test lets them go.
 * Asynchronous commands answer from another thread, so tests that build such a call by hand poll
 * for its answer. Command bodies refer to counters and gates owned by the test, so those must be
 * safe to use across threads and must outlive the calls.
 */
#include "dispatch/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/tasks.h"
#include "shell/testing/test_backend.h"

namespace dispatch {
namespace {

using core::Json;
using core::OrderedJson;

// State for the main-thread command, which replies with the new count; a first reply of 1
// therefore shows that the body had not run before.
struct Celebration {
  int shown = 0;
};

// The rows keep a reference to `runs`, so the counter must outlive the router built from them.
// Only app_log adds to it.
std::vector<Command> table(std::atomic<int>& runs) {
  std::vector<Command> rows;
  rows.push_back(command(
      "app_log", [&runs](std::string line) { ++runs; return "logged " + line; }, arg<std::string>("line")));
  rows.push_back(command(
      "kinds_cmd",
      [](std::string text, bool flag, std::uint32_t count, std::optional<std::string> note, Json any,
         std::vector<std::string> list) {
        return Json{{"text", text}, {"flag", flag}, {"count", count}, {"note", note.value_or("<none>")},
                    {"any", any}, {"list", list}};
      },
      arg<std::string>("text"), arg<bool>("flag"), arg<std::uint32_t>("count"),
      arg<std::optional<std::string>>("note"), arg<Json>("any"), arg<std::vector<std::string>>("list")));
  // An error result rejects the call with its own text, unlike the next row, whose exception the
  // glue replaces with kCommandFault.
  rows.push_back(command("failing", []() -> core::Result<Json> { return core::fail("it failed"); }));
  rows.push_back(command("throwing", []() -> Json { throw std::runtime_error("boom"); }));
  // The keys are deliberately out of alphabetical order, so a reply that sorted them would show.
  rows.push_back(command("ordered", [] { return OrderedJson{{"z", 1}, {"a", 2}}; }));
  // This name is 33 characters long, exactly the longest that find accepts.
  rows.push_back(command("imessage_open_automation_settings", [] { return true; }));
  rows.push_back(main_thread_command(
      "app_update_celebration",
      [](std::shared_ptr<Celebration> c) { return ++c->shown; },
      state<Celebration>("state", "Celebration")));
  return rows;
}

// Member order matters: the router's rows refer to `runs` and the app's handler calls the router,
// so they are built in this order and destroyed in reverse.
class RouterTest : public ::testing::Test {
 protected:
  std::atomic<int> runs{0};
  Router router{table(runs)};
  shelltest::TestApp app{[this](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};

  shelltest::Outcome call(std::string name, Json args = Json::object(), std::string label = "main") {
    return app.call(std::move(name), std::move(args), label);
  }
};

// Builds the full rejection text from its three varying parts, so the cases below spell out only
// the key, the command and the detail.
std::string invalid(std::string key, std::string command, std::string detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

TEST_F(RouterTest, OnlyMainMayCallAndNamesMatchExactly) {
  // `value` holds the reply when ok is true and the error text otherwise. The near misses fail in
  // different ways: app_lo has 6 characters and the name with the added x has 34, so both fail on
  // length, while App_log and the name with a trailing space pass that check and fail the exact
  // comparison.
  struct Case {
    std::string name;
    std::string label;
    bool ok;
    OrderedJson value;
  } cases[] = {
      {"app_log", "browser-pane", false, kNotMainWebview},
      {"no_such_thing", "whatsapp", false, kNotMainWebview},
      {"app_log", "main", true, "logged x"},
      {"App_log", "main", false, "Command App_log not found"},
      {"app_log ", "main", false, "Command app_log  not found"},
      {"app_lo", "main", false, "Command app_lo not found"},
      {"imessage_open_automation_settings", "main", true, true},
      {"imessage_open_automation_settingsx", "main", false, "Command imessage_open_automation_settingsx not found"},
  };
  for (const auto& c : cases) {
    auto out = call(c.name, {{"line", "x"}}, c.label);
    // Stops here without an answer, since the outcome's other fields would then say nothing about
    // the router.
    ASSERT_TRUE(out.answered) << c.name;
    EXPECT_EQ(out.ok, c.ok) << c.name << " from " << c.label;
    EXPECT_EQ(out.value, c.value) << c.name << " from " << c.label;
  }
  // Of all the cases only the admitted, exactly named app_log call reaches the body; refused and
  // misspelt calls must not.
  EXPECT_EQ(runs, 1);
}

TEST_F(RouterTest, ArgumentReading) {
  // Leaves out `note`, the one optional argument, so the first case also proves that a missing
  // optional is accepted.
  const Json good = {{"text", "t"}, {"flag", true}, {"count", 7}, {"any", nullptr}, {"list", {"a", "b"}}};
  // Works on a copy of the good arguments, so each case differs from them only in the key it
  // names.
  auto with = [&](const char* key, Json value) {
    Json args = good;
    args[key] = std::move(value);
    return args;
  };
  auto without = [&](const char* key) {
    Json args = good;
    args.erase(key);
    return args;
  };
  // The count cases probe the edges of u32: -1 is below it, and 4294967296 is one more than its
  // largest value, 4294967295. An array in place of the argument object is reported as the first
  // key being missing.
  struct Case {
    Json args;
    std::string error;  // empty: runs
  } cases[] = {
      {good, ""},
      {with("note", nullptr), ""},
      {with("note", "n"), ""},
      {with("extra", 1), ""},
      {without("text"), invalid("text", "kinds_cmd", "command kinds_cmd missing required key text")},
      {without("any"), invalid("any", "kinds_cmd", "command kinds_cmd missing required key any")},
      {with("text", 5), invalid("text", "kinds_cmd", "invalid type: integer `5`, expected a string")},
      {with("text", nullptr), invalid("text", "kinds_cmd", "invalid type: null, expected a string")},
      {with("flag", "yes"), invalid("flag", "kinds_cmd", "invalid type: string \"yes\", expected a boolean")},
      {with("count", -1), invalid("count", "kinds_cmd", "invalid value: integer `-1`, expected u32")},
      {with("count", 4294967296LL), invalid("count", "kinds_cmd", "invalid value: integer `4294967296`, expected u32")},
      {with("count", 1.5), invalid("count", "kinds_cmd", "invalid type: floating point `1.5`, expected u32")},
      {with("note", 3), invalid("note", "kinds_cmd", "invalid type: integer `3`, expected a string")},
      {with("list", {"a", 1}), invalid("list", "kinds_cmd", "invalid type: integer `1`, expected a string")},
      // The first failing argument ends the call.
      {[&] {
         // Both values are wrong, but text is declared before flag, so its error is the one
         // reported.
         Json args = with("text", 1);
         args["flag"] = 2;
         return args;
       }(),
        invalid("text", "kinds_cmd", "invalid type: integer `1`, expected a string")},
      {Json::array(), invalid("text", "kinds_cmd", "command kinds_cmd missing required key text")},
  };
  for (const auto& c : cases) {
    auto out = call("kinds_cmd", c.args);
    ASSERT_TRUE(out.answered) << c.args;
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.args << ": " << out.value;
    } else {
      EXPECT_FALSE(out.ok) << c.args;
      EXPECT_EQ(out.value, c.error) << c.args;
    }
  }
  auto out = call("kinds_cmd", with("note", nullptr));
  EXPECT_EQ(out.value["note"], "<none>");
  EXPECT_TRUE(out.value["any"].is_null());
}

TEST_F(RouterTest, BytesPayloadFailsAtTheFirstJsonArgument) {
  // Shared with the reply callback, so the pair still exists if the answer comes after the test
  // has stopped waiting.
  auto done = std::make_shared<std::pair<bool, OrderedJson>>();
  shell::Invoke invoke{"app_log", Json(), true, app.view("main"), {},
                       shell::Reply([done](bool ok, OrderedJson v) { *done = {ok, std::move(v)}; })};
  ASSERT_TRUE(router.handle(app.handle(), invoke));
  for (int i = 0; i < 1000 && done->second.is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(done->first);
  EXPECT_EQ(done->second, invalid("line", "app_log",
                                  "command app_log expected a value for key line but the IPC call used a bytes payload"));
}

TEST_F(RouterTest, ResultsErrorsAndFaults) {
  EXPECT_EQ(call("failing").value, "it failed");
  // The exception's own text, boom, does not reach the caller; the glue answers with the fixed
  // fault text.
  auto fault = call("throwing");
  EXPECT_FALSE(fault.ok);
  EXPECT_EQ(fault.value, kCommandFault);
  EXPECT_EQ(call("app_log", {{"line", "after"}}).value, "logged after");  // still serving
  // Compared as text so that key order counts: z must stay ahead of a.
  EXPECT_EQ(core::dump_compact(call("ordered").value), R"({"z":1,"a":2})");
}

TEST_F(RouterTest, MainThreadCommandRepliesBeforeTheHandlerReturns) {
  // The state is not registered yet, so reading it fails and the body is skipped.
  auto missing = call("app_update_celebration");
  EXPECT_EQ(missing.value, invalid("state", "app_update_celebration", "state `Celebration` is not registered"));

  app.handle().manage(std::make_shared<Celebration>());
  // Can be a local captured by reference and read without waiting, because a main-thread command's
  // glue runs inside handle.
  std::optional<OrderedJson> reply;
  shell::Invoke invoke{"app_update_celebration", Json::object(), false, app.view("main"), {},
                       shell::Reply([&reply](bool, OrderedJson v) { reply = std::move(v); })};
  ASSERT_TRUE(router.handle(app.handle(), invoke));
  // The count started at 0 and this is the first call to reach the body, hence 1.
  EXPECT_EQ(reply, OrderedJson(1));
}

TEST(Router, CallsRunSideBySide) {
  // Two calls of one command: the first waits until the second has started.
  std::latch both(2);
  std::vector<Command> rows;
  rows.push_back(command("wait_for_other", [&both] {
    both.arrive_and_wait();
    return true;
  }));
  Router router(std::move(rows));
  shelltest::TestApp app{[&router](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    // Adds `ok` rather than one, so a rejected call leaves the count below 2 and the test fails.
    shell::Invoke invoke{"wait_for_other", Json::object(), false, app.view("main"), {},
                         shell::Reply([&answered](bool ok, OrderedJson) { answered += ok; })};
    ASSERT_TRUE(router.handle(app.handle(), invoke));
  }
  for (int i = 0; i < 5000 && answered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(answered, 2);
}

// Closed until opened, for good; opened again when the scope ends, so that a failed
// assertion leaves no task waiting.
struct Release {
  // Goes from false to true and is not set back, so a wait that begins after the opening returns
  // at once.
  std::atomic<bool> open{false};
  ~Release() { now(); }
  void now() {
    // The value is set before the notification because a woken waiter checks it again and would go
    // on sleeping if it were still false.
    open = true;
    open.notify_all();
  }
  void wait() { open.wait(false); }
};

// Sends `count` calls of `name`; each adds one to `answered` when it is answered.
void send(shelltest::TestApp& app, const Router& router, std::string_view name, int count,
          std::atomic<int>& answered) {
  // A fresh Invoke is needed each time round, since handle moves an asynchronous call into its
  // task. A failed assertion returns from this helper only, and the calling test goes on.
  for (int i = 0; i < count; ++i) {
    shell::Invoke invoke{std::string(name), Json::object(), false, app.view("main"), {},
                         shell::Reply([&answered](bool, OrderedJson) { ++answered; })};
    ASSERT_TRUE(router.handle(app.handle(), invoke));
  }
}

// wait_long counts its start and waits for the release; app_log answers at once.
std::vector<Command> waiting_table(std::atomic<int>& started, Release& release) {
  std::vector<Command> rows;
  rows.push_back(command("wait_long", [&] {
    // Counts before blocking, so until the release opens `started` equals the number of calls held
    // at the same moment.
    ++started;
    release.wait();
    return true;
  }));
  rows.push_back(command("app_log", [] { return true; }));
  return rows;
}

// Polls for at least ten seconds before giving up, but returns as soon as the count is reached.
// The last read decides the answer.
bool wait_for(const std::atomic<int>& value, int at_least) {
  for (int i = 0; i < 10000 && value < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return value >= at_least;
}

TEST(Router, WaitingCallsHoldUpNoOtherCall) {
  // Three times as many waiting calls as the machine has threads all start at once, and
  // another command still answers while they wait.
  const int waiting = 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Release release;
  std::atomic<int> started{0}, answered{0};
  Router router(waiting_table(started, release));
  shelltest::TestApp app{[&router](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
  send(app, router, "wait_long", waiting, answered);
  EXPECT_TRUE(wait_for(started, waiting)) << "a waiting call waited for a worker";
  // Must come before the release, while the waiting calls are still blocked; afterwards it would
  // prove nothing.
  EXPECT_TRUE(app.call("app_log").ok);
  release.now();
  EXPECT_TRUE(wait_for(answered, waiting));
}

TEST(Router, PastTheRuntimesBoundEveryCommandStillRuns) {
  std::atomic<int> started{0}, answered{0};
  core::Runtime runtime(2, 2, core::Runtime::kDefaultKeepAlive);  // two threads, and one per lane past them
  // Declared after the runtime, so when the test ends early the release opens before the runtime
  // is destroyed.
  Release release;
  Router router(waiting_table(started, release), [&runtime](std::function<void()> task, Router::Lane lane) {
    runtime.spawn(std::move(task), std::move(lane));
  });
  shelltest::TestApp app{[&router](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
  send(app, router, "wait_long", 3, answered);
  // Both ordinary threads must be taken before app_log is sent, or it could simply use a free one.
  ASSERT_TRUE(wait_for(started, 2));
  EXPECT_TRUE(app.call("app_log").ok) << "a command waited behind another command's calls";
  // A second call shows that app_log's lane can be used again once its first call is done.
  EXPECT_TRUE(app.call("app_log").ok);
  EXPECT_EQ(started, 2) << "the bound let a third call of one command start";
  release.now();
  EXPECT_TRUE(wait_for(answered, 3));
  // The third wait_long call was held back, not dropped: it starts once the others have finished.
  EXPECT_EQ(started, 3);
}

TEST(Router, DuplicateNamesAreAFaultOfTheBuild) {
  // The bodies differ on purpose, as only the names are compared. The constructor throws, so no
  // call can reach either row.
  std::vector<Command> rows;
  rows.push_back(command("app_log", [] { return true; }));
  rows.push_back(command("app_log", [] { return false; }));
  EXPECT_THROW(Router{std::move(rows)}, std::logic_error);
}

TEST(Router, TableDescribesArguments) {
  std::atomic<int> runs{0};
  Router router(table(runs));
  const Command* kinds = router.find("kinds_cmd");
  ASSERT_NE(kinds, nullptr);
  // Counts JSON arguments in the order they were declared, so index 3 is note and index 4 is any.
  ASSERT_EQ(kinds->args.size(), 6u);
  EXPECT_EQ(kinds->args[3].key, "note");
  EXPECT_FALSE(kinds->args[3].required);
  EXPECT_EQ(kinds->args[4].kind, "any");
  const Command* celebration = router.find("app_update_celebration");
  ASSERT_NE(celebration, nullptr);
  EXPECT_EQ(celebration->mode, Mode::main_thread);
  // The state comes from the shell and not from the call's JSON, so it is listed here and not
  // among `args`.
  EXPECT_EQ(celebration->supplied, std::vector<std::string_view>{"state"});
}

}  // namespace
}  // namespace dispatch
