/*
 * Takes an action from request to input. ax_run and confirm read the epoch first, write an audit
 * record and hand over to perform, which inspects the target, asks the risk rules and then either
 * executes the action or stores a pending entry and presents it. An approval comes back through
 * the same path with the consumed entry, so its target is inspected and weighed again. The
 * starting epoch is passed along and checked between steps, so that a stop ends the request.
 */
#include "computer_use/perform.h"

#include <memory>
#include <mutex>

#include "computer_use/audit.h"
#include "computer_use/input.h"
#include "computer_use/risk.h"
#include "computer_use/state.h"
#include "computer_use/trust.h"

namespace computer_use {
namespace {

std::mutex& executing() {
  static auto* m = new std::mutex();  // EXECUTING; only ever tried, never waited for
  return *m;
}

// Main thread: the `main` window shown, out of the Dock and focused.
core::Status bring_main_forward(const shell::AppHandle& app, std::uint64_t started) {
  // Checked again here because a stop may come while the task waits in the main queue.
  TRY(check_epoch(started));
  auto window = app.get_window("main");
  if (!window) return core::fail(kNoMainWindow);
  if (!app.apply_window_op("main", shell::WindowOp::show)) return core::fail(kCannotShowWindow);
  if (window->state().minimized && !app.apply_window_op("main", shell::WindowOp::unminimize))
    return core::fail(kCannotRestoreWindow);
  if (!app.apply_window_op("main", shell::WindowOp::set_focus)) return core::fail(kCannotFocusWindow);
  return {};
}

// The failure `text`, once its record is written; else the writer's failure.
std::unexpected<std::string> audited_failure(std::string_view kind, std::string_view outcome, std::string text) {
  if (auto recorded = audit(kind, outcome); !recorded) return core::fail(recorded.error());
  return core::fail(std::move(text));
}

}  // namespace

core::Status present_confirmation(const std::string& id, const std::string& summary, std::uint64_t started) {
  auto app = app_handle();
  if (!app) return core::fail(kNoConfirmationUi);
  TRY(check_epoch(started));
  app->emit(kConfirmationEvent, {{"pendingId", id}, {"summary", summary}});
  // Shared so that a task running after a timed-out wait still has somewhere to write its status.
  auto answer = std::make_shared<core::Status>();
  const auto waited = app->main_queue().post_and_wait(
      [answer, app = *app, started] { *answer = bring_main_forward(app, started); }, kMainThreadWait);
  if (waited == core::MainQueue::WaitStatus::stopped) return core::fail(kCannotPresent);
  if (waited == core::MainQueue::WaitStatus::timeout) return core::fail(kPresentationTimedOut);
  return *answer;
}

core::Result<core::OrderedJson> perform(const AxAction& action, std::optional<Pending> pending, std::uint64_t started) {
  std::unique_lock running(executing(), std::try_to_lock);
  if (!running) return core::fail(kActionRunning);
  TRY(gate(started));
  // A new action must find no live entry; an approved one was already taken out of the table by
  // confirm.
  if (!pending) {
    TRY(ensure_none_pending());
  } else {
    if (pending->epoch != started || expired(*pending, timing()->clock())) return core::fail(kApprovalExpired);
    // Comes before the inspection, so that the context compared below is the one found after this
    // preparation.
    TRY(mac::prepare_confirm(pending->context, started));
  }
  auto context = TRY(mac::inspect(action));
  if (pending && !mac::same_context(pending->context, context)) return core::fail(kTargetMoved);
  const auto reason = TRY(risk(action, context.facts));
  TRY(check_epoch(started));

  // An approved entry skips this branch even though risk still gives a reason. A failure of risk
  // itself has already ended the call above, approved or not.
  if (!pending && reason) {
    const std::string summary = context.summary(action, *reason);
    const std::string id = new_pending_id();
    // Stored before the event goes out, so that an answer to it can find the id.
    TRY(store_pending(id, Pending{.action = action, .context = context, .created = timing()->clock(), .epoch = started}));
    if (auto recorded = audit("confirmation", "requested"); !recorded) {
      drop_pending(id);
      return core::fail(recorded.error());
    }
    running.unlock();
    if (auto shown = present_confirmation(id, summary, started); !shown) {
      // Left in place, the entry would refuse new actions until it expired or was cancelled.
      drop_pending(id);
      return core::fail(shown.error());
    }
    TRY(check_epoch(started));
    return core::OrderedJson{{"ok", false}, {"needsConfirm", true}, {"pendingId", id}, {"summary", summary}};
  }

  // If this record cannot be written, the call returns before execute is reached.
  TRY(audit(action.kind, "started"));
  auto done = mac::execute(action, context, started);
  // Runs whether or not execute succeeded, and before the result is looked at.
  mac::release_inputs();
  TRY(audit(action.kind, done ? "completed" : "failed_or_stopped"));
  if (!done) return core::fail(done.error());
  // A stop during the input fails the call though the input ran.
  TRY(check_epoch(started));
  return core::OrderedJson{{"ok", true}};
}

core::Result<core::OrderedJson> ax_run(AxAction action) {
  // Read before anything else, so that a stop during the audit or the checks shows up in perform.
  const auto started = epoch();
  TRY(audit("action", "requested"));
  if (auto checked = check_action(action); !checked)
    return audited_failure("action", "invalid_payload", checked.error());
  auto result = perform(action, std::nullopt, started);
  if (!result) return audited_failure(action.kind, "rejected_or_stopped", result.error());
  return result;
}

core::Result<core::OrderedJson> confirm(const std::string& step_id) {
  const auto started = epoch();
  TRY(audit("confirmation", "attempted"));
  // The lambda catches the early return of TRY, so that an unknown id is audited below too.
  auto result = [&]() -> core::Result<core::OrderedJson> {
    auto pending = TRY(consume_pending(step_id));
    // A copy, because perform refers to the action while the entry is moved into its other
    // parameter.
    AxAction action = pending.action;
    return perform(action, std::move(pending), started);
  }();
  if (!result) return audited_failure("confirmation", "rejected_or_stopped", result.error());
  return result;
}

core::Status cancel(const std::optional<std::string>& pending_id) {
  // An unknown id returns here and leaves no record.
  TRY(cancel_pending(pending_id));
  return audit("confirmation", "cancelled");
}

core::Status plan() { return audited_failure("plan", "unavailable", kPlanUnavailable); }
core::Status act() { return audited_failure("act", "unavailable", kActUnavailable); }

}  // namespace computer_use
