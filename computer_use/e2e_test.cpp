// The real program without a display, driven as the page would.

#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/program.h"

namespace {

using core::Json;

class ComputerUseProgram : public testsupport::IsolatedTest {
 protected:
  // The records of the audit log, oldest first, as the reader gives them.
  std::vector<Json> records(testsupport::Program& program) {
    auto reply = program.call("computer_use_read_log", {{"limit", 20}});
    std::vector<Json> out;
    if (!reply["value"].is_array()) {
      ADD_FAILURE() << reply;
      return out;
    }
    for (const auto& line : reply["value"]) out.insert(out.begin(), core::parse_strict(line.get<std::string>()).value());
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Json>& records) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : records) out.emplace_back(r["kind"], r["outcome"]);
    return out;
  }
};

TEST_F(ComputerUseProgram, TreeAndScreenshotAreRefusedWithoutTrustAndBothRecordsAreKept) {
  testsupport::Program program(env);
  EXPECT_EQ(program.call("computer_use_ax_tree", {{"depth", 2}})["error"],
            "computer-use session stopped or trust not granted");
  EXPECT_EQ(program.call("computer_use_ax_tree", {{"depth", -1}})["error"],
            "invalid args `depth` for command `computer_use_ax_tree`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(program.call("computer_use_screenshot", {{"maxWidth", 500}})["error"],
            "computer-use session stopped or trust not granted");
  EXPECT_EQ(program.call("computer_use_screenshot", {{"windowId", 4294967296}})["error"],
            "invalid args `windowId` for command `computer_use_screenshot`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(pairs(records(program)), (std::vector<std::pair<std::string, std::string>>{
                                         {"ax_tree", "requested"},
                                         {"ax_tree", "rejected_or_stopped"},
                                         {"screenshot", "requested"},
                                         {"screenshot", "rejected_or_stopped"}}));
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
