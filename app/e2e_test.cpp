// The real program, driven over its standard input and output as the page in "main" would.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json.h"
#include "core/base64.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace {

using core::Json;
using testsupport::Program;

// Each test starts its own Program on the fixture's env. A second start within one test finds the
// files the first left there, which the tests about versions and saved settings rely on.
class ProgramTest : public testsupport::IsolatedTest {};

TEST_F(ProgramTest, AppLogAnswersTrueAndWritesTheUiLine) {
  Program program(env);
  // The whole reply is compared, id included: the first call of a fresh Program carries id 1.
  EXPECT_EQ(program.call("app_log", {{"line", "hello"}}), Json({{"id", 1}, {"ok", true}, {"value", true}}));
  auto exit = program.finish();
  ASSERT_EQ(exit.code, 0) << exit.err;
  // A matching line looks like "2026-01-02 10:00:00.000 +0100 [ui] hello". It has to begin the log
  // or follow a line feed, and end right after the text, so nothing else may share the line.
  const std::regex ui_line(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} \[ui\] hello\n)");
  EXPECT_TRUE(std::regex_search(program.log(), ui_line)) << program.log();
}

TEST_F(ProgramTest, CommandRefusals) {
  const Program::As pane{.webview = "browser-pane"};
  struct Case {
    std::string command;
    Json args;
    Program::As as;
    std::string error;
  };
  // The order of the checks shows here. A pane asking for an unknown command gets the webview
  // refusal, not "not found", so the caller is judged before the name. Names match exactly:
  // another case, a trailing space (hence the two spaces in that error) or a missing letter finds
  // nothing. An array of arguments is treated like an object without the key.
  const std::vector<Case> cases = {
      {"app_log", {{"line", "x"}}, pane, "Custom command IPC is only available to the main webview"},
      {"no_such_command", Json::object(), pane, "Custom command IPC is only available to the main webview"},
      {"no_such_command", Json::object(), {}, "Command no_such_command not found"},
      {"App_log", {{"line", "x"}}, {}, "Command App_log not found"},
      {"app_log ", {{"line", "x"}}, {}, "Command app_log  not found"},
      {"app_lo", Json::object(), {}, "Command app_lo not found"},
      {"app_log", Json::object(), {},
       "invalid args `line` for command `app_log`: command app_log missing required key line"},
      {"app_log", {{"line", 5}}, {},
       "invalid args `line` for command `app_log`: invalid type: integer `5`, expected a string"},
      {"app_log", Json::array({"x"}), {},
       "invalid args `line` for command `app_log`: command app_log missing required key line"},
  };
  Program program(env);
  std::vector<std::int64_t> ids;
  // All requests go out before any answer is awaited, so the replies have to be matched by id and
  // not by arrival.
  for (const auto& c : cases) ids.push_back(program.send(c.command, c.args, c.as));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(program.wait_reply(ids[i]), Json({{"id", ids[i]}, {"ok", false}, {"error", cases[i].error}}))
        << cases[i].command;
  program.finish();
  // Four of the cases name app_log, which would have left a [ui] line had it run.
  EXPECT_EQ(program.log().find("[ui]"), std::string::npos) << "a refused call ran";
}

TEST_F(ProgramTest, ExtraArgumentsAreIgnored) {
  Program program(env);
  EXPECT_EQ(program.call("app_log", {{"line", "a"}, {"other", 1}})["value"], true);
}

TEST_F(ProgramTest, RemotePagesReachNoCommand) {
  // Only the origin differs from the default caller, so the refusals below come from it alone. The
  // version command succeeds for the default caller in ShellCommandsFollowThePermissionSet.
  const Program::As remote{.origin = "https://example.com/page"};
  Program program(env);
  EXPECT_EQ(program.call("app_log", {{"line", "x"}}, remote)["ok"], false);
  EXPECT_EQ(program.call("plugin:app|version", Json::object(), remote)["ok"], false);
  program.finish();
  EXPECT_EQ(program.log().find("[ui]"), std::string::npos);
}

TEST_F(ProgramTest, ShellCommandsFollowThePermissionSet) {
  Program program(env);
  EXPECT_EQ(program.call("plugin:window|show")["ok"], true);
  EXPECT_EQ(program.call("plugin:window|close")["ok"], false);
  // The id is 3 because the refused close before it used up id 2.
  EXPECT_EQ(program.call("plugin:app|version"), Json({{"id", 3}, {"ok", true}, {"value", "0.1.37"}}));
  EXPECT_EQ(program.call("plugin:global-shortcut|register")["ok"], false);
}

TEST_F(ProgramTest, AssetRequests) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string body_of;  // which file's bytes the answer must carry
  };
  // A path such as /settings is answered with the index page and status 200, not as missing, and a
  // query does not change which file is served: /assets/app.js?v=2 gives the bytes of
  // /assets/app.js.
  const std::vector<Case> cases = {
      {"/", "text/html", "/index.html"},
      {"/settings", "text/html", "/index.html"},
      {"/?view=1", "text/html", "/index.html"},
      {"/INDEX.HTML", "text/html", "/index.html"},
      {"/assets/app.js?v=2", "text/javascript", "/assets/app.js"},
      {"/assets/style.css", "text/css", "/assets/style.css"},
  };
  Program program(env);
  for (const auto& c : cases) {
    const Json reply = program.asset(c.path);
    ASSERT_EQ(reply["ok"], true) << c.path << ": " << reply;
    EXPECT_EQ(reply["value"]["status"], 200);
    EXPECT_EQ(reply["value"]["contentType"], c.content_type) << c.path;
    // The body travels as base64 inside the JSON reply, so it is decoded before it is compared
    // byte for byte with the file on disk.
    auto body = core::base64_decode(reply["value"]["body"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, testsupport::slurp(std::string(TOLVEKOS_FRONTEND_DIR) + c.body_of)) << c.path;
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search moves on by one character after a hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The value of one call in a run of its own.
Json once(const testsupport::IsolatedEnv& env, std::string_view command) {
  Program program(env);
  Json reply = program.call(command);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns one.
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  return reply["value"];
}

TEST_F(ProgramTest, EachStartLogsOneStartLineAfterTheUpdateDecision) {
  // Reads the file anew at each use, so every check sees what the latest run added.
  const auto log = [&] { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); };
  EXPECT_EQ(once(env, "app_update_celebration"), nullptr);  // a fresh installation
  EXPECT_EQ(count(log(), " [app] start v0.1.37\n"), 1u) << log();
  EXPECT_EQ(once(env, "app_update_celebration"), nullptr);
  // Two lines after two runs: the second start appended to the log and did not replace it.
  EXPECT_EQ(count(log(), " [app] start v0.1.37\n"), 2u) << log();
}

TEST_F(ProgramTest, AnUpdateIsCelebratedOnce) {
  const auto data = env.home() / "Library/Application Support/com.velmarix.tolvekos";
  std::filesystem::create_directories(data);
  // The receipt of an earlier version, with blank lines at its end that must not spoil the
  // comparison. The temporary stream closes at the end of the statement, so the file is complete
  // before the program starts.
  std::ofstream(data / "celebration-version.v1") << "0.1.36\n\n";
  {
    Program program(env);
    EXPECT_EQ(program.call("app_update_celebration")["value"], "0.1.37");
    // The first answer uses the celebration up, both for the rest of this run and for the next
    // start below.
    EXPECT_EQ(program.call("app_update_celebration")["value"], nullptr);
  }
  EXPECT_EQ(once(env, "app_update_celebration"), nullptr);
}

TEST_F(ProgramTest, WithoutAReceiptThePreviousStartLineDecides) {
  const auto logs = env.home() / "Library/Logs/com.velmarix.tolvekos";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "tolvekos.log") << "2026-01-02 10:00:00.000 +0100 [app] start v0.1.36\n";
  // Were this start's own line written first, the last version in the log would be 0.1.37 and the
  // answer null.
  EXPECT_EQ(once(env, "app_update_celebration"), "0.1.37");  // read before this start's line
}

TEST_F(ProgramTest, OnlyTheFirstLaunchLinkIsKept) {
  Program program(env, {.args = {"tolvekos://settings", "tolvekos://files"}});
  EXPECT_EQ(program.call("qv_take_link"), Json({{"id", 1}, {"ok", true}, {"value", "tolvekos://settings"}}));
  // Taking the link empties its place, and the second link of the command line does not move up
  // into it.
  EXPECT_EQ(program.call("qv_take_link")["value"], nullptr);
  auto exit = program.finish();
  ASSERT_EQ(exit.code, 0) << exit.err;
  for (const auto& e : program.events()) EXPECT_NE(e["event"], "qv-deeplink");  // none for a launch link
}

TEST_F(ProgramTest, TheSelfTestIsArmedFromTheEnvironment) {
  // The log after a run with these changes to the environment.
  const auto log_of = [&](std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
    // Without this the lines of an earlier run would stay in the log, and the last check, that
    // "selftest" is absent, would fail.
    std::filesystem::remove_all(env.home() / "Library/Logs");
    Program program(env, {.env = std::move(changes)});
    program.finish();
    return program.log();
  };
  // With both variables set the phrase comes from the first, and its quotes are escaped in the
  // log.
  std::string log = log_of({{"TOLVEKOS_SELFTEST", "hello \"there\""}, {"TOLVEKOS_SELFTEST_TYPED", "a|b"}});
  EXPECT_NE(log.find(" [zun] selftest armed phrase=\"hello \\\"there\\\"\"\n"), std::string::npos) << log;
  // With the second variable alone the logged phrase is the word "typed", not the variable's
  // value.
  log = log_of({{"TOLVEKOS_SELFTEST_TYPED", "a|b"}});
  EXPECT_NE(log.find(" [zun] selftest armed phrase=\"typed\"\n"), std::string::npos) << log;
  log = log_of({});
  EXPECT_EQ(log.find("selftest"), std::string::npos) << log;
}

TEST_F(ProgramTest, WorkspaceSetupFlagAndRoster) {
  const Json pack = {{"version", 1}, {"agent", {{"name", "Ada"}}}, {"projects", Json::array()}};
  {
    Program program(env);
    EXPECT_EQ(program.call("workspace_pack_get")["value"], nullptr);
    EXPECT_EQ(program.call("app_setup_flag_get")["value"], nullptr);
    // A roster that does not exist yet is a successful answer, not an error.
    EXPECT_EQ(program.call("agents_roster_read")["value"], Json({{"missing", true}}));
    EXPECT_EQ(program.call("workspace_pack_set", {{"pack", pack}})["value"], true);
    EXPECT_EQ(program.call("workspace_pack_set", {{"pack", {{"version", 2}}}}),
              Json({{"id", 5}, {"ok", false}, {"error", "Invalid workspace pack"}}));
    EXPECT_EQ(program.call("app_local_overrides_get")["value"], Json::object());
  }
  // A new process on the same home: the pack was kept on disk, and the refused version 2 did not
  // overwrite it.
  Program again(env);
  EXPECT_EQ(again.call("workspace_pack_get")["value"], pack);
  EXPECT_EQ(again.call("app_setup_flag_set", {{"state", {{"assistantName", "Bo"}}}})["value"], true);
  EXPECT_EQ(again.call("app_setup_flag_set")["error"],
            "invalid args `state` for command `app_setup_flag_set`: command app_setup_flag_set missing required key state");
}

TEST_F(ProgramTest, WithADisplayTheModuleBesideTheProgramIsRenewedAndLoaded) {
  // A copy of the program in a folder of its own, beside it a module of another build: one of
  // another size, then one of the same size that differs in a single byte.
  const auto folder = env.root() / "install";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(TOLVEKOS_BINARY, folder / "tolvekos");
  std::string same_size = testsupport::slurp(TOLVEKOS_WINDOW_MODULE);
  // Flipping one bit keeps the length, so a check of the size alone would take this module for the
  // right one; only comparing the bytes tells them apart.
  same_size[same_size.size() / 2] ^= 1;
  for (const std::string& planted : {std::string("left by another build"), same_size}) {
    SCOPED_TRACE(planted.size());
    testsupport::spill(folder / "tolvekos-window.so", planted);
    // The display cannot be opened, so the program goes on headless once the module has
    // loaded. (GTK's own start-up leaves allocations the leak checker of a sanitizer build
    // would report.)
    Program program(env, {.env = {{"DISPLAY", ":65000"},
                                  {"LSAN_OPTIONS", std::string("suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS}},
                          .program = (folder / "tolvekos").string()});
    // The program answers although the display could not be opened.
    EXPECT_EQ(program.call("plugin:app|version")["value"], "0.1.37");
    auto exit = program.finish();
    EXPECT_EQ(exit.code, 0) << exit.err;
    // The loader writes this text when the module cannot be written or loaded, so its absence
    // shows that the failure came later, at the display.
    EXPECT_EQ(exit.err.find("window unavailable"), std::string::npos) << exit.err;
    // Compared inside EXPECT_TRUE so that a failure does not print two whole binaries.
    EXPECT_TRUE(testsupport::slurp(folder / "tolvekos-window.so") == testsupport::slurp(TOLVEKOS_WINDOW_MODULE));
    EXPECT_EQ(testsupport::mode_of(folder / "tolvekos-window.so"), 0755u);
  }
}

// A line that does not end is answered once it passes 256 MiB, while it still goes on, and
// dropped up to its line feed; the lines after it are read as usual. Its bytes are streamed
// from one piece, never held whole here.
TEST_F(ProgramTest, AnEndlessLineIsAnsweredOnceAndSkipped) {
  constexpr std::size_t kLimit = std::size_t{256} << 20;
  const std::string refusal = R"({"id":null,"ok":false,"error":"invalid request: a line longer than 256 MiB"})";
  Program program(env);
  const std::string piece(std::size_t{1} << 20, 'x');
  auto stream = [&](std::size_t bytes) {
    // Stops while a last piece of 1 to 1 MiB bytes remains: kLimit + 1 goes out as 256 whole
    // pieces and one byte, kLimit as 255 pieces and a full last one.
    for (; bytes > piece.size(); bytes -= piece.size()) program.send_bytes(piece);
    program.send_bytes(std::string_view(piece).substr(0, bytes));
  };

  stream(kLimit + 1);
  // No line feed has been sent yet, so the refusal cannot be waiting for the end of the line.
  EXPECT_EQ(program.wait_line([&](std::string_view line) { return line == refusal; }), refusal);
  stream(8 << 20);
  // Ends the long line; the call after it has to be read as a fresh request.
  program.send_line("");
  EXPECT_EQ(program.call("app_log", {{"line", "after the long line"}})["ok"], true);

  // One that passes the limit with its last bytes.
  stream(kLimit);
  // The line stands at exactly the limit, which is still allowed, until these two bytes take it
  // over.
  program.send_line("yz");
  EXPECT_EQ(program.call("app_log", {{"line", "after the second"}})["ok"], true);

  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  const auto lines = program.lines();
  // One refusal for each long line: the further 8 MiB of the first brought no second one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 2);
  EXPECT_NE(program.log().find("[ui] after the second"), std::string::npos);
}

TEST_F(ProgramTest, EndOfInputEndsTheProgram) {
  Program program(env);
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
