// The real program, driven over its standard input and output as the page in "main" would.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "core/random.h"
#include "tests/support/env.h"

namespace {

using core::Json;

struct Session {
  core::ProcessOutput output;
  std::map<std::int64_t, Json> replies;
  std::vector<Json> events;
};

class ProgramTest : public testsupport::IsolatedTest {
 protected:
  Session run(const std::vector<Json>& requests, std::vector<std::string> args = {},
              std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = {}) {
    std::string input;
    for (const auto& r : requests) input += core::dump_compact(r) + "\n";
    env_changes.insert(env_changes.begin(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                             {"TOLVEKOS_SELFTEST", std::nullopt},
                                             {"TOLVEKOS_SELFTEST_TYPED", std::nullopt}});
    auto result = core::run_process({.program = TOLVEKOS_BINARY,
                                     .args = std::move(args),
                                     .stdin_data = input,
                                     .env_changes = std::move(env_changes),
                                     .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(result) << result.error();
    Session s;
    if (!result) return s;
    s.output = *result;
    std::istringstream lines(s.output.out);
    for (std::string line; std::getline(lines, line);) {
      auto value = core::parse_strict(line);
      EXPECT_TRUE(value) << line;
      if (!value) continue;
      if (value->contains("event"))
        s.events.push_back(*value);
      else if ((*value)["id"].is_number_integer())
        s.replies[(*value)["id"].get<std::int64_t>()] = *value;
    }
    return s;
  }

  static Json call(std::int64_t id, std::string cmd, Json args = Json::object()) {
    return {{"id", id}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
  }

  std::string log_text() const {
    std::ifstream in(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST_F(ProgramTest, AppLogAnswersTrueAndWritesTheUiLine) {
  auto s = run({call(1, "app_log", {{"line", "hello"}})});
  ASSERT_EQ(s.output.exit_code, 0) << s.output.err;
  EXPECT_EQ(s.replies[1], Json({{"id", 1}, {"ok", true}, {"value", true}}));
  const std::regex ui_line(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} \[ui\] hello\n)");
  EXPECT_TRUE(std::regex_search(log_text(), ui_line)) << log_text();
}

TEST_F(ProgramTest, CommandRefusals) {
  struct Case {
    Json request;
    std::string error;
  };
  auto as_pane = [](Json r) {
    r["webview"] = "browser-pane";
    return r;
  };
  const std::vector<Case> cases = {
      {as_pane(call(1, "app_log", {{"line", "x"}})), "Custom command IPC is only available to the main webview"},
      {as_pane(call(2, "no_such_command")), "Custom command IPC is only available to the main webview"},
      {call(3, "no_such_command"), "Command no_such_command not found"},
      {call(4, "App_log", {{"line", "x"}}), "Command App_log not found"},
      {call(5, "app_log ", {{"line", "x"}}), "Command app_log  not found"},
      {call(6, "app_lo"), "Command app_lo not found"},
      {call(7, "app_log"),
       "invalid args `line` for command `app_log`: command app_log missing required key line"},
      {call(8, "app_log", {{"line", 5}}),
       "invalid args `line` for command `app_log`: invalid type: integer `5`, expected a string"},
      {call(9, "app_log", Json::array({"x"})),
       "invalid args `line` for command `app_log`: command app_log missing required key line"},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto s = run(requests);
  for (const auto& c : cases) {
    const auto id = c.request["id"].get<std::int64_t>();
    EXPECT_EQ(s.replies[id], Json({{"id", id}, {"ok", false}, {"error", c.error}})) << c.request;
  }
  EXPECT_EQ(log_text().find("[ui]"), std::string::npos) << "a refused call ran";
}

TEST_F(ProgramTest, ExtraArgumentsAreIgnored) {
  auto s = run({call(1, "app_log", {{"line", "a"}, {"other", 1}})});
  EXPECT_EQ(s.replies[1]["value"], true);
}

TEST_F(ProgramTest, RemotePagesReachNoCommand) {
  auto remote = [](Json r) {
    r["origin"] = "https://example.com/page";
    return r;
  };
  auto s = run({remote(call(1, "app_log", {{"line", "x"}})), remote(call(2, "plugin:app|version"))});
  EXPECT_EQ(s.replies[1]["ok"], false);
  EXPECT_EQ(s.replies[2]["ok"], false);
  EXPECT_EQ(log_text().find("[ui]"), std::string::npos);
}

TEST_F(ProgramTest, ShellCommandsFollowThePermissionSet) {
  auto s = run({call(1, "plugin:window|show"), call(2, "plugin:window|close"),
                call(3, "plugin:app|version"), call(4, "plugin:global-shortcut|register")});
  EXPECT_EQ(s.replies[1]["ok"], true) << s.replies[1];
  EXPECT_EQ(s.replies[2]["ok"], false);
  EXPECT_EQ(s.replies[3], Json({{"id", 3}, {"ok", true}, {"value", "0.1.37"}}));
  EXPECT_EQ(s.replies[4]["ok"], false);
}

TEST_F(ProgramTest, AssetRequests) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string body_of;  // which file's bytes the answer must carry
  };
  const std::vector<Case> cases = {
      {"/", "text/html", "/index.html"},
      {"/settings", "text/html", "/index.html"},
      {"/?view=1", "text/html", "/index.html"},
      {"/INDEX.HTML", "text/html", "/index.html"},
      {"/assets/app.js?v=2", "text/javascript", "/assets/app.js"},
      {"/assets/style.css", "text/css", "/assets/style.css"},
  };
  std::vector<Json> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) requests.push_back({{"id", i + 1}, {"asset", cases[i].path}});
  auto s = run(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& reply = s.replies[static_cast<std::int64_t>(i + 1)];
    ASSERT_EQ(reply["ok"], true) << cases[i].path << ": " << reply;
    EXPECT_EQ(reply["value"]["status"], 200);
    EXPECT_EQ(reply["value"]["contentType"], cases[i].content_type) << cases[i].path;
    std::ifstream file(std::string(TOLVEKOS_FRONTEND_DIR) + cases[i].body_of, std::ios::binary);
    std::stringstream expected;
    expected << file.rdbuf();
    auto body = core::base64_decode(reply["value"]["body"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, expected.str()) << cases[i].path;
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ProgramTest, EachStartLogsOneStartLineAfterTheUpdateDecision) {
  auto first = run({call(1, "app_update_celebration")});
  ASSERT_EQ(first.output.exit_code, 0) << first.output.err;
  EXPECT_EQ(first.replies[1]["value"], nullptr) << first.replies[1];  // a fresh installation
  EXPECT_EQ(count(log_text(), " [app] start v0.1.37\n"), 1u) << log_text();
  auto second = run({call(1, "app_update_celebration")});
  EXPECT_EQ(second.replies[1]["value"], nullptr);
  EXPECT_EQ(count(log_text(), " [app] start v0.1.37\n"), 2u) << log_text();
}

TEST_F(ProgramTest, AnUpdateIsCelebratedOnce) {
  const auto data = env.home() / "Library/Application Support/com.velmarix.tolvekos";
  std::filesystem::create_directories(data);
  std::ofstream(data / "celebration-version.v1") << "0.1.36\n\n";
  auto s = run({call(1, "app_update_celebration"), call(2, "app_update_celebration")});
  EXPECT_EQ(s.replies[1]["value"], "0.1.37") << s.replies[1];
  EXPECT_EQ(s.replies[2]["value"], nullptr);
  EXPECT_EQ(run({call(1, "app_update_celebration")}).replies[1]["value"], nullptr);
}

TEST_F(ProgramTest, WithoutAReceiptThePreviousStartLineDecides) {
  const auto logs = env.home() / "Library/Logs/com.velmarix.tolvekos";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "tolvekos.log") << "2026-01-02 10:00:00.000 +0100 [app] start v0.1.36\n";
  auto s = run({call(1, "app_update_celebration")});
  EXPECT_EQ(s.replies[1]["value"], "0.1.37") << s.replies[1];  // read before this start's line
}

TEST_F(ProgramTest, OnlyTheFirstLaunchLinkIsKept) {
  auto s = run({call(1, "qv_take_link"), call(2, "qv_take_link")},
               {"tolvekos://settings", "tolvekos://files"});
  ASSERT_EQ(s.output.exit_code, 0) << s.output.err;
  EXPECT_EQ(s.replies[1], Json({{"id", 1}, {"ok", true}, {"value", "tolvekos://settings"}}));
  EXPECT_EQ(s.replies[2]["value"], nullptr);
  for (const auto& e : s.events) EXPECT_NE(e["event"], "qv-deeplink");  // none for a launch link
}

TEST_F(ProgramTest, TheSelfTestIsArmedFromTheEnvironment) {
  run({}, {}, {{"TOLVEKOS_SELFTEST", "hello \"there\""}, {"TOLVEKOS_SELFTEST_TYPED", "a|b"}});
  EXPECT_NE(log_text().find(" [zun] selftest armed phrase=\"hello \\\"there\\\"\"\n"), std::string::npos)
      << log_text();
  std::filesystem::remove_all(env.home() / "Library/Logs");
  run({}, {}, {{"TOLVEKOS_SELFTEST_TYPED", "a|b"}});
  EXPECT_NE(log_text().find(" [zun] selftest armed phrase=\"typed\"\n"), std::string::npos) << log_text();
  std::filesystem::remove_all(env.home() / "Library/Logs");
  run({});
  EXPECT_EQ(log_text().find("selftest"), std::string::npos) << log_text();
}

TEST_F(ProgramTest, WorkspaceSetupFlagAndRoster) {
  const Json pack = {{"version", 1}, {"agent", {{"name", "Ada"}}}, {"projects", Json::array()}};
  auto s = run({call(1, "workspace_pack_get"), call(2, "app_setup_flag_get"),
                call(3, "agents_roster_read"), call(4, "workspace_pack_set", {{"pack", pack}}),
                call(5, "workspace_pack_set", {{"pack", {{"version", 2}}}}), call(6, "app_local_overrides_get")});
  EXPECT_EQ(s.replies[1]["value"], nullptr);
  EXPECT_EQ(s.replies[2]["value"], nullptr);
  EXPECT_EQ(s.replies[3]["value"], Json({{"missing", true}}));
  EXPECT_EQ(s.replies[4]["value"], true) << s.replies[4];
  EXPECT_EQ(s.replies[5], Json({{"id", 5}, {"ok", false}, {"error", "Invalid workspace pack"}}));
  EXPECT_EQ(s.replies[6]["value"], Json::object());
  auto again = run({call(1, "workspace_pack_get"), call(2, "app_setup_flag_set", {{"state", {{"assistantName", "Bo"}}}}),
                    call(3, "app_setup_flag_set")});
  EXPECT_EQ(again.replies[1]["value"], pack);
  EXPECT_EQ(again.replies[2]["value"], true) << again.replies[2];
  EXPECT_EQ(again.replies[3]["error"],
            "invalid args `state` for command `app_setup_flag_set`: command app_setup_flag_set missing required key state");
}

TEST_F(ProgramTest, EndOfInputEndsTheProgram) {
  auto s = run({});
  EXPECT_EQ(s.output.exit_code, 0) << s.output.err;
  EXPECT_FALSE(s.output.timed_out);
}

}  // namespace
