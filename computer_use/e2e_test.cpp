// The real program without a display, driven as the page would.

#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/program.h"

namespace {

using core::Json;

// Each test starts the whole program in an isolated environment, sends it commands with JSON
// arguments and compares the replies, which carry either a value or an error text. It then reads
// the audit log back through the program itself and reduces it to pairs of kind and outcome, so
// the order of the records is checked along with the answers. The log has to be read before
// finish(), because reading it is a command to the running program.
class ComputerUseProgram : public testsupport::IsolatedTest {
 protected:
  // The records of the audit log, oldest first, as the reader gives them.
  std::vector<Json> records(testsupport::Program& program) {
    // The limit lies above the eight records of the longest test here, so one record too many
    // shows up in the comparison instead of being cut off.
    auto reply = program.call("computer_use_read_log", {{"limit", 20}});
    std::vector<Json> out;
    if (!reply["value"].is_array()) {
      ADD_FAILURE() << reply;
      return out;
    }
    // Each entry is JSON text inside a JSON string and needs a second parse. Inserting at the
    // front turns the order round: c, b, a becomes a, b, c.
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
  // A bad argument is refused before anything is logged: of the four calls here only the two
  // well-formed ones leave records, two each.
  EXPECT_EQ(program.call("computer_use_ax_tree", {{"depth", -1}})["error"],
            "invalid args `depth` for command `computer_use_ax_tree`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(program.call("computer_use_screenshot", {{"maxWidth", 500}})["error"],
            "computer-use session stopped or trust not granted");
  // 4294967296 is 2^32, one above the largest u32.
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

TEST_F(ComputerUseProgram, ControlCommandsWithoutADisplay) {
  testsupport::Program program(env);
  // The key is tested, not its content, so a command that succeeds without a result gives null and
  // cannot be confused with an error text.
  auto value = [&](std::string_view command, Json args = Json::object()) {
    auto reply = program.call(command, std::move(args));
    return reply.contains("value") ? reply["value"] : reply["error"];
  };
  const Json withheld = {{"accessibility", false}, {"screenRecording", false}};
  const Json status = value("computer_use_status");
  EXPECT_EQ(status["trusted"], false);
  EXPECT_EQ(status["axAvailable"], false);
  EXPECT_EQ(status["captureAvailable"], false);
  EXPECT_EQ(status["safetyFloor"], true);
  EXPECT_EQ(value("computer_use_permissions"), withheld);
  EXPECT_EQ(value("computer_use_request_permission", {{"permission", "accessibility"}}), withheld);
  EXPECT_EQ(value("computer_use_request_permission", {{"permission", "Accessibility"}}),
            "permission must be accessibility or screenRecording");
  EXPECT_EQ(value("computer_use_open_settings", {{"permission", "screenRecording"}}), "cannot open privacy settings");
  // Trust stays withheld after this refusal, which is why the action further down is turned away.
  EXPECT_EQ(value("computer_use_set_trust", {{"trustedFlag", true}}), "global Command+Escape stop shortcut unavailable");
  EXPECT_EQ(value("computer_use_set_safety_floor", {{"enabled", false}}), "the computer-use safety floor cannot be disabled");
  EXPECT_EQ(value("computer_use_ax_run", {{"action", {{"kind", "move"}, {"x", 1}, {"y", 1}}}}),
            "computer-use session stopped or trust not granted");
  EXPECT_EQ(value("computer_use_confirm", {{"stepId", "00"}}), "unknown or consumed pending action");
  // Cancelling succeeds with nothing pending and still leaves a record.
  EXPECT_EQ(value("computer_use_cancel"), nullptr);
  EXPECT_EQ(value("computer_use_plan", {{"goal", "g"}}),
            "native planning unavailable; provide explicit actions through computer_use_ax_run");
  EXPECT_EQ(value("computer_use_act", {{"stepId", "s"}}),
            "legacy plan execution unavailable; use computer_use_ax_run and computer_use_confirm");
  EXPECT_EQ(value("computer_use_stop"), nullptr);
  EXPECT_EQ(program.wait_event("computer-use-state")["payload"], (Json{{"controlling", false}, {"trusted", false}}));
  // Six commands account for these eight records: the action and the confirmation leave two each;
  // cancel, plan, act and stop leave one each. The status, permission, settings, trust and safety
  // floor calls leave none.
  EXPECT_EQ(pairs(records(program)), (std::vector<std::pair<std::string, std::string>>{
                                         {"action", "requested"},
                                         {"move", "rejected_or_stopped"},
                                         {"confirmation", "attempted"},
                                         {"confirmation", "rejected_or_stopped"},
                                         {"confirmation", "cancelled"},
                                         {"plan", "unavailable"},
                                         {"act", "unavailable"},
                                         {"session", "stopped"}}));
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
