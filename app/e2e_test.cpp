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
  Session run(const std::vector<Json>& requests) {
    std::string input;
    for (const auto& r : requests) input += core::dump_compact(r) + "\n";
    auto result = core::run_process({.program = TOLVEKOS_BINARY,
                                     .stdin_data = input,
                                     .env_changes = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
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

TEST_F(ProgramTest, EndOfInputEndsTheProgram) {
  auto s = run({});
  EXPECT_EQ(s.output.exit_code, 0) << s.output.err;
  EXPECT_FALSE(s.output.timed_out);
}

}  // namespace
