// Trust requests, the stop and the indicator, over the recording indicator and fake desktop.

#include "computer_use/trust.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "computer_use/control_fixture.h"
#include "computer_use/input.h"
#include "computer_use/overlay.h"
#include "computer_use/pending.h"
#include "computer_use/screenshot.h"

namespace computer_use {
namespace {

using platform::Rect;
using testing::ControlTest;

// Adds a request that runs off the test thread, so a test can act between the request's audit
// record and the main thread's answer.
class Trust : public ControlTest {
 protected:
  // A trust request on another thread while this one decides when the main thread runs.
  std::future<core::Result<bool>> request_in_background() {
    // The async policy forces a separate thread; a deferred call would run only inside get(), on
    // the test's own thread.
    return std::async(std::launch::async, [] { return set_trust(true); });
  }
  // The record is written after the preconditions and under the request lock, so seeing it last
  // means the request is past its refusals and on its way to the indicator.
  bool requested() {
    auto r = records();
    return !r.empty() && r.back() == "session/trust_requested";
  }
};

TEST_F(Trust, GrantShowsTheIndicatorOnTheMainDisplayOnly) {
  auto granted = call("computer_use_set_trust", {{"trustedFlag", true}});
  ASSERT_TRUE(granted.ok) << granted.value;
  EXPECT_EQ(granted.value, true);
  EXPECT_TRUE(trusted());
  const auto shown = indicator->on_screen();
  ASSERT_EQ(shown.size(), 5u);
  // Four edges 4 thick around a 1920 by 1080 screen, then the button, centred across the width:
  // (1920 - 390) / 2 = 765. The far edges start at 1080 - 4 = 1076 and 1920 - 4 = 1916.
  const std::vector<Rect> frames = {{0, 1076, 1920, 4}, {0, 0, 1920, 4}, {0, 0, 4, 1080}, {1916, 0, 4, 1080},
                                    {765, 38, 390, 38}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(shown[i].frame, frames[i]) << i;
    EXPECT_EQ(shown[i].button, i == 4);
  }
  EXPECT_EQ(shown[4].title, "Your agent is using your Mac · Stop (⌘⎋)");
  const auto state = events(kStateEvent);
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state.back().dump(), R"({"controlling":true,"trusted":true})");
  // The grant adds no record of its own, so the request's is still the last.
  EXPECT_EQ(records().back(), "session/trust_requested");

  // Asking again rebuilds it: still exactly one indicator.
  ASSERT_TRUE(call("computer_use_set_trust", {{"trustedFlag", true}}).ok);
  EXPECT_EQ(indicator->on_screen().size(), 5u);
  // panels() also counts those no longer on screen: five from the first request and five from the
  // second.
  EXPECT_EQ(indicator->panels().size(), 10u);

  // The button stops computer use on the main thread.
  ASSERT_TRUE(indicator->click());
  pump();  // the click
  pump();  // the hiding it posted
  EXPECT_FALSE(trusted());
  EXPECT_TRUE(indicator->on_screen().empty());
  EXPECT_EQ(records().back(), "session/stopped");
}

// Each case lacks exactly one precondition, so the expected error names the check that refused.
TEST_F(Trust, RefusalsBeforeTheIndicatorLeaveNoRecordAndStopNothing) {
  struct Case {
    bool shortcut, accessibility, capture;
    std::string error;
  } cases[] = {
      {false, true, true, kStopShortcutUnavailable},
      {true, true, false, kPermissionsBeforeTrust},
      {true, false, true, kPermissionsBeforeTrust},
  };
  // An unchanged epoch at the end proves that none of the refusals went through a stop, which
  // would have advanced it.
  const auto started = epoch();
  for (const auto& c : cases) {
    set_global_stop_available(c.shortcut);
    permissions->accessibility = c.accessibility;
    permissions->capture = c.capture;
    auto refused = call("computer_use_set_trust", {{"trustedFlag", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.error);
  }
  set_global_stop_available(true);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(epoch(), started);
  EXPECT_TRUE(indicator->panels().empty());
}

TEST_F(Trust, PermissionCommands) {
  // With one permission withheld, the two fields differ, so a swapped pair would show. Asking does
  // not grant it in the fake: the answers below stay the same.
  permissions->capture = false;
  EXPECT_EQ(call("computer_use_permissions").value.dump(), R"({"accessibility":true,"screenRecording":false})");
  EXPECT_EQ(call("computer_use_request_permission", {{"permission", "screenRecording"}}).value.dump(),
            R"({"accessibility":true,"screenRecording":false})");
  EXPECT_EQ(call("computer_use_request_permission", {{"permission", "accessibility"}}).value.dump(),
            R"({"accessibility":true,"screenRecording":false})");
  EXPECT_TRUE(call("computer_use_open_settings", {{"permission", "screenRecording"}}).ok);
  for (const char* command : {"computer_use_request_permission", "computer_use_open_settings"}) {
    // The names are matched exactly, so the capital letter alone is enough for a refusal.
    auto refused = call(command, {{"permission", "Accessibility"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, kBadPermission) << command;
  }
  EXPECT_EQ(call("computer_use_set_safety_floor", {{"enabled", true}}).value, true);
  EXPECT_EQ(call("computer_use_set_safety_floor", {{"enabled", false}}).value, kSafetyFloorFixed);
}

TEST_F(Trust, SecondRequestWhileOneWaitsIsRefused) {
  auto first = request_in_background();
  // The second condition ends the wait early if the request finishes without being seen waiting.
  ASSERT_TRUE(wait_for([&] { return requested() || first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // The first holds the request until the main thread answers; this thread has not run it yet.
  EXPECT_EQ(set_trust(true).error(), kTrustRequestRunning);
  ASSERT_TRUE(wait_for([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // The refused second request returned without a stop, so the epoch is unchanged and the first
  // can still be granted.
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(trusted());
}

TEST_F(Trust, StopWhileTheShowWaitsLeavesNoPanel) {
  auto request = request_in_background();
  ASSERT_TRUE(wait_for([&] { return requested(); }));
  // The epoch moves on while the show still carries the old one.
  stop_now();  // the shortcut, before the main thread ran the show
  ASSERT_TRUE(wait_for([&] { return request.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // This is the show's own error and not the timeout's, so the show did run and found its epoch
  // outdated.
  EXPECT_EQ(request.get().error(), overlay::kCancelled);
  pump();
  EXPECT_FALSE(trusted());
  EXPECT_TRUE(indicator->on_screen().empty());
}

TEST_F(Trust, StopWhileThePanelsAreBuiltLeavesNoPanel) {
  // Stops on the main thread in the middle of the build, at the third of five panels.
  indicator->on_panel = [](std::size_t i) {
    if (i == 2) stop_now();
  };
  auto refused = call("computer_use_set_trust", {{"trustedFlag", true}});
  indicator->on_panel = nullptr;
  EXPECT_EQ(refused.value, overlay::kCancelled);
  pump();
  EXPECT_FALSE(trusted());
  // The build runs to its end despite the stop; all five panels exist, and the cancelled show
  // leaves none on screen.
  EXPECT_EQ(indicator->panels().size(), 5u);
  EXPECT_TRUE(indicator->on_screen().empty());
  EXPECT_EQ(records().back(), "session/stopped");
}

TEST_F(Trust, NoScreenFailsWithAFullStop) {
  // Without a screen the show itself fails, which is after the request was recorded. That is why
  // both records are expected below, and an epoch exactly one higher.
  indicator->set_screens({});
  const auto started = epoch();
  EXPECT_EQ(call("computer_use_set_trust", {{"trustedFlag", true}}).value, overlay::kNoMainDisplay);
  EXPECT_EQ(epoch(), started + 1);
  EXPECT_EQ(records(), (std::vector<std::string>{"session/trust_requested", "session/stopped"}));
}

TEST_F(Trust, AMainThreadThatNeverAnswersTimesOut) {
  // This thread does not run the main queue while the request waits.
  auto refused = request_in_background().get();
  // get() blocks the thread that would run the queue, so the request gives up after
  // kMainThreadWait.
  EXPECT_EQ(refused.error(), kIndicatorTimedOut);
  EXPECT_FALSE(trusted());
  pump();  // the late show finds its request stopped; then the stop's hiding
  EXPECT_TRUE(indicator->on_screen().empty());
}

TEST_F(Trust, SetTrustFalseWhenNeverTrustedStillStops) {
  // Drops earlier events, so the single one counted below must come from this stop.
  clear_events();
  const auto started = epoch();
  auto answer = call("computer_use_set_trust", {{"trustedFlag", false}});
  EXPECT_EQ(answer.value, false);
  // The epoch advances even though there was no trust to withdraw.
  EXPECT_EQ(epoch(), started + 1);
  ASSERT_EQ(events(kStateEvent).size(), 1u);
  EXPECT_EQ(events(kStateEvent)[0].dump(), R"({"controlling":false,"trusted":false})");
  EXPECT_EQ(records(), std::vector<std::string>{"session/stopped"});
  EXPECT_TRUE(call("computer_use_stop").ok);
  EXPECT_EQ(records().back(), "session/stopped");
}

TEST_F(Trust, StatusStopsWhenAPermissionWentAway) {
  ASSERT_TRUE(call("computer_use_set_trust", {{"trustedFlag", true}}).ok);
  auto status = call("computer_use_status");
  EXPECT_EQ(status.value["trusted"], true);
  EXPECT_EQ(status.value["logPath"], log_path().string());
  // Nothing reacts to the loss by itself; the next status call notices it and stops.
  permissions->accessibility = false;
  status = call("computer_use_status");
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(status.value.dump(), core::OrderedJson({{"trusted", false},
                                                    {"safetyFloor", true},
                                                    {"axAvailable", false},
                                                    {"captureAvailable", true},
                                                    {"logPath", log_path().string()},
                                                    {"controlling", false}})
                                     .dump());
  EXPECT_EQ(records().back(), "session/stopped");
  // The stop only posts the hiding, so the panels leave the screen when the queue runs.
  pump();
  EXPECT_TRUE(indicator->on_screen().empty());
}

TEST_F(Trust, StopEndsEverythingButAHideAfterANewGrantKeepsTheIndicator) {
  ASSERT_TRUE(call("computer_use_set_trust", {{"trustedFlag", true}}).ok);
  // A pending confirmation and a capture on disk.
  const AxAction shift_k{.kind = "key", .key = "k", .modifiers = std::vector<std::string>{"shift"}};
  auto context = mac::inspect(shift_k);
  ASSERT_TRUE(context) << context.error();
  // Both this entry and the capture below carry the current epoch, so they are live when the stop
  // comes.
  ASSERT_TRUE(store_pending(new_pending_id(), {.action = shift_k, .context = *context,
                                               .created = timing()->clock(), .epoch = epoch()}));
  auto capture = env.tmp() / "tolvekos-capture-test";
  std::filesystem::create_directory(capture);
  ASSERT_TRUE(remember_capture(capture, epoch()));
  // The stop arrives from another thread while shift is held down.
  std::thread stopper;
  // The hook waits only until trust is off, not for the stop to finish. The stop needs the input
  // lock after that, which the event in flight holds, so joining here would leave each waiting for
  // the other.
  input->on_post = [&](const platform::InputEvent&, std::size_t i) {
    // The release is posted too and calls this hook again with index 1. Starting another thread
    // then would assign over one not yet joined, which terminates the program.
    if (i != 0) return;
    stopper = std::thread(stop_now);
    while (trusted()) std::this_thread::yield();
  };
  auto pressed = mac::execute(shift_k, *context, epoch());
  // Joined before the hook is cleared and the results are read, since the stop may still be
  // posting the release or deleting files.
  stopper.join();
  input->on_post = nullptr;
  // The check after the shift event fails, so the k key is never pressed.
  EXPECT_EQ(pressed.error(), kNotTrusted);
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_TRUE(mac::held().keys.empty());
  ASSERT_EQ(input->events().size(), 2u);  // shift down, then the stop's release
  EXPECT_FALSE(std::get<platform::KeyEvent>(input->events()[1]).down);
  EXPECT_FALSE(std::filesystem::exists(capture));
  EXPECT_EQ(records().back(), "session/stopped");

  // Trust granted again before the stop's hiding runs: the indicator stays.
  ASSERT_TRUE(mac::grant_trust(epoch()));
  // The hiding queued by the stop runs now and sees trust on. This grant built no panels, so the
  // five on screen are those of the first request.
  pump();
  EXPECT_EQ(indicator->on_screen().size(), 5u);
}

}  // namespace
}  // namespace computer_use
