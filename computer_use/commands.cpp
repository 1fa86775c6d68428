/*
 * Builds the table that ties command names and their named arguments to the functions behind them.
 * Most rows point straight at a function declared elsewhere, and small lambdas adapt the few whose
 * signature differs. The accessibility tree command has its body here, with its audit records and
 * stop checks wrapped around the walk.
 */
#include "computer_use/commands.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "computer_use/audit.h"
#include "computer_use/inspect.h"
#include "computer_use/perform.h"
#include "computer_use/screenshot.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "computer_use/trust.h"

namespace computer_use {
namespace {

// Writes no record of its own, so looking at the log does not add to it.
core::Result<std::vector<std::string>> read_log_command(std::optional<std::uint64_t> limit) { return read_log(limit); }

core::Result<core::Json> ax_tree_command(std::optional<std::uint64_t> depth) {
  // Taken before the first record, so that a stop arriving while that record is written still
  // counts against this request.
  const auto started = epoch();
  // If the request cannot be recorded, the command ends here and the tree is not walked.
  TRY(audit("ax_tree", "requested"));
  // TRY inside the lambda leaves only the lambda, so a refusal or a stop still reaches the closing
  // record below.
  auto result = [&]() -> core::Result<core::Json> {
    TRY(gate(started));
    // A larger depth is cut to kMaxDepth without an error; kDefaultDepth applies only when none is
    // given, so 0 is passed on as 0.
    auto tree = TRY(mac::tree(depth ? std::min(*depth, mac::kMaxDepth) : mac::kDefaultDepth, started));
    // A stop during the walk left cancelled nodes: nothing partial goes out.
    TRY(check_epoch(started));
    return tree;
  }();
  // A failure to write this record replaces the result, so even a finished tree is withheld.
  TRY(audit("ax_tree", result ? "completed" : "rejected_or_stopped"));
  return result;
}

}  // namespace

// The strings are what callers use: renaming a command or an argument here breaks them, while the
// C++ names may change freely.
std::vector<dispatch::Command> commands() {
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("computer_use_read_log", &read_log_command,
                                   dispatch::arg<std::optional<std::uint64_t>>("limit")));
  rows.push_back(dispatch::command("computer_use_ax_tree", &ax_tree_command,
                                   dispatch::arg<std::optional<std::uint64_t>>("depth")));
  rows.push_back(dispatch::command("computer_use_screenshot", &screenshot_command,
                                   dispatch::arg<std::optional<std::uint32_t>>("windowId"),
                                   dispatch::arg<std::optional<std::uint32_t>>("maxWidth")));
  rows.push_back(dispatch::command("computer_use_status", &status));
  rows.push_back(dispatch::command("computer_use_permissions", &permissions));
  rows.push_back(dispatch::command("computer_use_request_permission", &request_permission,
                                   dispatch::arg<std::string>("permission")));
  rows.push_back(dispatch::command("computer_use_open_settings", &open_settings,
                                   dispatch::arg<std::string>("permission")));
  rows.push_back(dispatch::command("computer_use_set_trust", &set_trust, dispatch::arg<bool>("trustedFlag")));
  rows.push_back(dispatch::command("computer_use_set_safety_floor", &set_safety_floor, dispatch::arg<bool>("enabled")));
  // Answers with success once stop_now returns; the row has no failure to report.
  rows.push_back(dispatch::command("computer_use_stop", []() -> core::Status {
    stop_now();
    return {};
  }));
  // An AxAction is read through its FromJson specialization, so read_action's strict errors apply
  // to this argument. The rules for each kind are not part of that step.
  rows.push_back(dispatch::command("computer_use_ax_run", &ax_run, dispatch::arg<AxAction>("action")));
  rows.push_back(dispatch::command("computer_use_confirm", &confirm, dispatch::arg<std::string>("stepId")));
  rows.push_back(dispatch::command("computer_use_cancel", &cancel,
                                   dispatch::arg<std::optional<std::string>>("pendingId")));
  // plan takes no parameters, so the lambda accepts the declared goal and does not pass it on.
  rows.push_back(dispatch::command("computer_use_plan", [](const std::string&) { return plan(); },
                                   dispatch::arg<std::string>("goal")));
  rows.push_back(dispatch::command("computer_use_act", [](const std::string&) { return act(); },
                                   dispatch::arg<std::string>("stepId")));
  return rows;
}

}  // namespace computer_use
