// The real program without a display, driven over its standard input as the page would.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "tests/support/env.h"

namespace {

using core::Json;

class ComputerUseProgram : public testsupport::IsolatedTest {
 protected:
  std::map<std::int64_t, Json> run(const std::vector<Json>& calls) {
    std::string input;
    for (const auto& c : calls) input += core::dump_compact(c) + "\n";
    auto result = core::run_process({.program = TOLVEKOS_BINARY,
                                     .stdin_data = input,
                                     .env_changes = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                                     .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(result) << result.error();
    std::map<std::int64_t, Json> replies;
    if (!result) return replies;
    std::istringstream lines(result->out);
    for (std::string line; std::getline(lines, line);) {
      auto value = core::parse_strict(line);
      if (value && value->contains("id") && (*value)["id"].is_number_integer())
        replies[(*value)["id"].get<std::int64_t>()] = *value;
    }
    return replies;
  }
  static Json call(std::int64_t id, std::string cmd, Json args = Json::object()) {
    return {{"id", id}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
  }
};

TEST_F(ComputerUseProgram, TreeIsRefusedWithoutTrustAndBothRecordsAreKept) {
  auto first = run({call(1, "computer_use_ax_tree", {{"depth", 2}}), call(2, "computer_use_ax_tree", {{"depth", -1}})});
  EXPECT_EQ(first[1]["error"], "computer-use session stopped or trust not granted");
  EXPECT_EQ(first[2]["error"], "invalid args `depth` for command `computer_use_ax_tree`: invalid value: integer `-1`, "
                               "expected u64");
  // Replies come in finishing order: read the log in a run of its own.
  auto second = run({call(3, "computer_use_read_log", {{"limit", 5}})});
  ASSERT_TRUE(second[3]["value"].is_array()) << second[3];
  const auto& lines = second[3]["value"];
  ASSERT_EQ(lines.size(), 2u) << lines;
  auto record = [&](int i) { return core::parse_strict(lines[i].get<std::string>()).value(); };
  EXPECT_EQ(record(0)["kind"], "ax_tree");
  EXPECT_EQ(record(0)["outcome"], "rejected_or_stopped");
  EXPECT_EQ(record(1)["outcome"], "requested");
}

}  // namespace
