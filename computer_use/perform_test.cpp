// Action requests and confirmations through the commands, over the fake desktop.

#include "computer_use/perform.h"

#include <gtest/gtest.h>

#include <future>

#include "computer_use/control_fixture.h"
#include "computer_use/input.h"
#include "computer_use/trust.h"

namespace computer_use {
namespace {

using core::Json;
using testing::ControlTest;
using namespace std::chrono_literals;

// Grants trust before each test and sends requests through the named commands, so that argument
// parsing is covered along with ax_run and confirm.
class Actions : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ASSERT_TRUE(call("computer_use_set_trust", {{"trustedFlag", true}}).ok);
    // The log and the events start out empty after the grant, which lets tests compare whole
    // record lists.
    std::filesystem::remove(log_path());
    clear_events();
  }
  shelltest::Outcome run(Json action) { return call("computer_use_ax_run", {{"action", std::move(action)}}); }
  shelltest::Outcome confirm(const std::string& id) { return call("computer_use_confirm", {{"stepId", id}}); }
  // Asks for "hello" in the search field, which needs the user's approval.
  std::string pending_typing() {
    auto asked = run({{"kind", "keystroke"}, {"text", "hello"}});
    // This ok is the command's own outcome. Needing approval is a success for the command,
    // although the ok inside its value is false.
    EXPECT_TRUE(asked.ok) << asked.value;
    EXPECT_EQ(asked.value["needsConfirm"], true);
    // The default gives a failed request an empty id instead of an exception, so the expectations
    // above report the cause.
    return asked.value.value("pendingId", std::string());
  }
  std::string typed() {
    std::string out;
    // Counts key-down events that carry text, so a key-up does not repeat a letter.
    for (const auto& e : input->events())
      if (auto* k = std::get_if<platform::KeyEvent>(&e); k && k->down && k->text) out += *k->text;
    return out;
  }
};

// Follows one typed text from the question through the approval to the key events, then tries the
// same approval again.
TEST_F(Actions, TypingAsksThenTheApprovalTypes) {
  // Hidden, minimised and without focus, the window gives all three operations of
  // bring_main_forward something to change.
  auto window = harness.app.handle().get_window("main");
  auto hidden = window->state();
  hidden.visible = hidden.focused = false;
  hidden.minimized = true;
  window->set_state(hidden);

  auto asked = run({{"kind", "keystroke"}, {"text", "hello"}});
  ASSERT_TRUE(asked.ok) << asked.value;
  EXPECT_EQ(asked.value["ok"], false);
  const std::string id = asked.value["pendingId"];
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string summary = asked.value["summary"];
  // The summary gives the length of the text, 5 for "hello", and not the text itself.
  EXPECT_EQ(summary, "Notes: type 5 Unicode characters into text field. " + std::string(kReasonInput) + ".");
  const auto shown = events(kConfirmationEvent);
  ASSERT_EQ(shown.size(), 1u);
  // Comparing the dumps also fixes the order of the keys.
  EXPECT_EQ(shown[0].dump(), core::OrderedJson({{"pendingId", id}, {"summary", summary}}).dump());
  const auto state = window->state();
  EXPECT_TRUE(state.visible && state.focused && !state.minimized);
  // Nothing may be typed before the approval.
  EXPECT_TRUE(input->events().empty());

  auto done = confirm(id);
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value.dump(), R"({"ok":true})");
  EXPECT_EQ(typed(), "hello");
  // The request said keystroke but the records say type, so the kind has been normalised by the
  // time perform audits it. The approval adds no second action/requested, because confirm calls
  // perform directly and not through ax_run.
  EXPECT_EQ(records(), (std::vector<std::string>{"action/requested", "confirmation/requested", "confirmation/attempted",
                                                 "type/started", "type/completed"}));
  // consume_pending took the entry out at the first approval, so the same id cannot type twice.
  auto again = confirm(id);
  EXPECT_EQ(again.value, kUnknownPending);
  EXPECT_EQ(records().back(), "confirmation/rejected_or_stopped");
}

// With no reason from the risk rules, perform goes straight from the inspection to execute and no
// confirmation record appears.
TEST_F(Actions, AFreeActionRunsAtOnce) {
  auto clicked = run({{"kind", "click"}, {"x", 410}, {"y", 90}});
  ASSERT_TRUE(clicked.ok) << clicked.value;
  EXPECT_EQ(clicked.value.dump(), R"({"ok":true})");
  EXPECT_EQ(records(), (std::vector<std::string>{"action/requested", "click/started", "click/completed"}));
}

TEST_F(Actions, RefusalsAndTheirRecords) {
  // An unknown key is refused while the arguments are read, before ax_run writes its first record,
  // hence the empty log.
  auto unknown = run({{"kind", "type"}, {"text", "a"}, {"speed", 3}});
  EXPECT_EQ(unknown.value,
            "invalid args `action` for command `computer_use_ax_run`: unknown key \"speed\"");
  EXPECT_TRUE(records().empty());

  // Three clicks parse but fail check_action, so the request is recorded first. The refusal is
  // filed under action and not click, as ax_run uses the kind only after the check.
  EXPECT_EQ(run({{"kind", "click"}, {"x", 1}, {"y", 1}, {"clicks", 3}}).value, kBadClicks);
  EXPECT_EQ(records(), (std::vector<std::string>{"action/requested", "action/invalid_payload"}));

  std::filesystem::remove(log_path());
  EXPECT_EQ(run({{"kind", "keystroke"}, {"text", "x"}, {"x", nullptr}}).ok, true);  // null is absent
  EXPECT_EQ(records(), (std::vector<std::string>{"action/requested", "confirmation/requested"}));
  // Without this the next request would be refused by ensure_none_pending and never reach the
  // inspection.
  ASSERT_TRUE(call("computer_use_cancel").ok);

  std::filesystem::remove(log_path());
  field->set("AXSubrole", "AXSecureTextField");
  // A secure field is refused outright: no confirmation is requested, so the user cannot approve
  // it either.
  EXPECT_EQ(run({{"kind", "type"}, {"text", "x"}}).value, kForbiddenSecure);
  EXPECT_EQ(records(), (std::vector<std::string>{"action/requested", "type/rejected_or_stopped"}));

  EXPECT_EQ(call("computer_use_plan", {{"goal", "anything"}}).value, kPlanUnavailable);
  EXPECT_EQ(call("computer_use_act", {{"stepId", "x"}}).value, kActUnavailable);
  EXPECT_EQ(records().back(), "act/unavailable");
  EXPECT_EQ(records()[records().size() - 2], "plan/unavailable");
}

TEST_F(Actions, OnePendingAtATimeUntilResolvedOrExpired) {
  const std::string id = pending_typing();
  // The same click runs at once in AFreeActionRunsAtOnce. Here it is refused because perform looks
  // for a live entry before it inspects or weighs anything.
  EXPECT_EQ(run({{"kind", "click"}, {"x", 410}, {"y", 90}}).value, kAlreadyPending);
  EXPECT_EQ(records().back(), "click/rejected_or_stopped");

  // An unknown id changes nothing and is not recorded; no id cancels all.
  std::filesystem::remove(log_path());
  EXPECT_EQ(call("computer_use_cancel", {{"pendingId", "0"}}).value, kUnknownPending);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(call("computer_use_cancel", {{"pendingId", id}}).ok);
  EXPECT_TRUE(call("computer_use_cancel").ok);  // nothing pending: still answers and records
  EXPECT_EQ(records(), (std::vector<std::string>{"confirmation/cancelled", "confirmation/cancelled"}));
  EXPECT_EQ(confirm(id).value, kUnknownPending);

  // 61 seconds on, the approval is refused and the entry is gone; a new action is let through.
  const std::string late = pending_typing();
  // One second past the lifetime of 60. confirm consumes the entry before perform checks its age,
  // so the first try reports the expiry and the second an unknown id.
  clock.advance(61s);
  EXPECT_EQ(confirm(late).value, kApprovalExpired);
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(confirm(late).value, kUnknownPending);
  pending_typing();
  clock.advance(61s);
  // This time nobody answers, and it is ensure_none_pending that drops the expired entry and lets
  // the click through.
  EXPECT_TRUE(run({{"kind", "click"}, {"x", 410}, {"y", 90}}).ok);
  EXPECT_EQ(pending_count(), 0u);
}

// Each refused approval below has already consumed its entry, which is why the next pending_typing
// can ask again without a cancel.
TEST_F(Actions, ApprovalChecksFocusAndTarget) {
  // Another application came to the front.
  std::string id = pending_typing();
  ws->set_frontmost(platform::RunningApp{kOther, "com.example.other", "Other"});
  EXPECT_EQ(confirm(id).value, mac::kFocusStolen);
  EXPECT_TRUE(input->events().empty());

  // This program came to the front for the dialog: Notes is brought back first.
  auto launcher = std::make_shared<platform::FakeAppLauncher>();
  // Makes an activation take effect in the fake workspace, so that Notes is in front again when
  // the target is inspected.
  launcher->on_activate = [this](pid_t pid) { ws->set_frontmost(platform::RunningApp{pid, "", "Notes"}); };
  auto s = services();
  s.launcher = launcher;
  set_services(s);
  ws->set_frontmost(platform::RunningApp{kNotes, "com.example.notes", "Notes"});
  id = pending_typing();
  ws->set_frontmost(platform::RunningApp{ws->own_pid(), "com.velmarix.tolvekos", "TolvekOS"});
  auto approved = confirm(id);
  ASSERT_TRUE(approved.ok) << approved.value;
  EXPECT_EQ(launcher->activated(), std::vector<pid_t>{kNotes});
  // The refused approval before this one posted nothing, so the text appears once.
  EXPECT_EQ(typed(), "hello");

  // The field changed between the question and the answer.
  id = pending_typing();
  // same_context is asked before risk, so the answer is kTargetMoved whatever the risk rules would
  // make of the new title.
  field->set("AXTitle", "Password hint");
  EXPECT_EQ(confirm(id).value, kTargetMoved);
}

// Covers two refusals: an approval whose entry the stop removed, and a request made while another
// action holds EXECUTING.
TEST_F(Actions, AStopEndsThePendingApprovalAndAnActionWhileOneRunsIsRefused) {
  const std::string id = pending_typing();
  ASSERT_TRUE(call("computer_use_stop").ok);
  EXPECT_EQ(confirm(id).value, kUnknownPending);

  ASSERT_TRUE(call("computer_use_set_trust", {{"trustedFlag", true}}).ok);
  std::string second;
  // Called while execute posts its input, which is when perform still holds EXECUTING.
  input->on_post = [&](const platform::InputEvent&, std::size_t i) {
    // Tries once, at the first event; later events of the click pass through.
    if (i != 0) return;
    // Runs on another thread because try_lock on a std::mutex that the calling thread already owns
    // is undefined. Waiting for it here cannot deadlock on EXECUTING, which is only tried.
    auto refused = std::async(std::launch::async, [] { return ax_run({.kind = "move", .x = 5, .y = 5}); }).get();
    second = refused ? "performed" : refused.error();
  };
  EXPECT_TRUE(run({{"kind", "click"}, {"x", 410}, {"y", 90}}).ok);
  // The hook refers to locals of this test and must not outlive them.
  input->on_post = nullptr;
  EXPECT_EQ(second, kActionRunning);
}

// With window operations refused, bring_main_forward fails at its first one, show. By then the
// entry is stored, so perform has to drop it again or it would block later actions.
TEST_F(Actions, AFailedPresentationRemovesTheEntry) {
  harness.app.rec->honour_ops = false;
  auto refused = run({{"kind", "type"}, {"text", "hello"}});
  EXPECT_EQ(refused.value, kCannotShowWindow);
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(records().back(), "type/rejected_or_stopped");
}

}  // namespace
}  // namespace computer_use
