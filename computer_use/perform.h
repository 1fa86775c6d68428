#pragma once
// Action requests: one action at a time is inspected, weighed by the risk rules, and either
// performed at once or held as the one pending confirmation that the user approves or cancels.
//
// EXECUTING is only ever tried, never waited for; it is let go before a confirmation is
// presented, so the wait for the main thread holds no action back (any action arriving then
// is refused because a confirmation is pending).

#include <cstdint>
#include <optional>
#include <string>

#include "computer_use/action.h"
#include "computer_use/pending.h"
#include "core/json.h"
#include "core/result.h"

namespace computer_use {

inline constexpr const char* kConfirmationEvent = "computer-use-confirmation";
inline constexpr const char* kActionRunning = "computer-use action already running; action was not queued";
inline constexpr const char* kApprovalExpired = "approval expired or session changed";
inline constexpr const char* kTargetMoved = "focus or target changed; request the action again";
inline constexpr const char* kNoConfirmationUi = "confirmation UI unavailable";
inline constexpr const char* kNoMainWindow = "main confirmation window unavailable";
inline constexpr const char* kCannotShowWindow = "cannot show confirmation window";
inline constexpr const char* kCannotRestoreWindow = "cannot restore confirmation window";
inline constexpr const char* kCannotFocusWindow = "cannot focus confirmation window";
inline constexpr const char* kCannotPresent = "cannot present confirmation";
inline constexpr const char* kPresentationTimedOut = "confirmation presentation timed out";
inline constexpr const char* kPlanUnavailable =
    "native planning unavailable; provide explicit actions through computer_use_ax_run";
inline constexpr const char* kActUnavailable =
    "legacy plan execution unavailable; use computer_use_ax_run and computer_use_confirm";

// {ok: true} once performed; {ok: false, needsConfirm: true, pendingId, summary} when the user
// must approve first. `pending` is the approved entry.
core::Result<core::OrderedJson> perform(const AxAction& action, std::optional<Pending> pending, std::uint64_t epoch);

// Sends computer-use-confirmation and brings the `main` window forward.
core::Status present_confirmation(const std::string& id, const std::string& summary, std::uint64_t epoch);

// The commands.
core::Result<core::OrderedJson> ax_run(AxAction action);
core::Result<core::OrderedJson> confirm(const std::string& step_id);
core::Status cancel(const std::optional<std::string>& pending_id);
core::Status plan();
core::Status act();

}  // namespace computer_use
