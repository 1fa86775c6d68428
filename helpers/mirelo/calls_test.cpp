// The pure decisions of a guest call: the confirmation's steps and its failure sentence, the
// app's input state, the join decision, the end rule of a session, the hang-up's order, the
// idle confirmation, a seat's scan and the readiness table.

#include "helpers/mirelo/calls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

using GIS = GuestInputState;
using VC = VoiceChrome;

// The confirmation's memory is its deadline, its live clock and its attempts, so the rows of a
// case form one timeline and cannot be reordered or split. A failing step is not latched: the case
// that fails at 2 is asked again at 3 and waits.
TEST(CallConfirmationTest, Steps) {
  // Each row runs on the confirmation the rows before it left.
  struct Row {
    VC chrome;
    GIS input;
    // Uptime in seconds, on the same scale as `deadline` and `liveSince`.
    double now;
    // Equality looks at the method only for an activate step, so a wait, join or fail row need not
    // name one.
    CallStep step;
  };
  struct Case {
    const char* name;
    std::string seat;
    // Filled by position: attempts, deadline, live clock, whether verified input is required.
    // {{"HID click"}, 60, {}, false} is thus a click made at 50 whose window closes at 60.
    // Reordering the struct's fields would change what these fixtures mean.
    CallConfirmation start;
    // Limits are inclusive. Live first seen at 100 still waits at 109.9 and joins at 110, which is
    // 100 + observationTime. Where the clock starts over, 11 is ten seconds after the first
    // sighting at 1 but only eight after the one at 3, so it waits until 13.
    std::vector<Row> rows;
  } cases[] = {
      {"an idle app is pressed once: clicked", "dot", {}, {{VC::idle, GIS::unobservable, 0, CallStep::activate(CallAttempt::click)}}},
      {"pressed", "claude", {}, {{VC::idle, GIS::verified, 0, CallStep::activate(CallAttempt::press)}}},
      {"after a press whose window passed", "dot", {{"HID click"}, 5, {}, false}, {{VC::idle, GIS::unobservable, 6, kFailStep}}},
      {"live and unobservable: watched 10 s", "claude", {},
       {{VC::live, GIS::unobservable, 100, kWaitStep}, {VC::live, GIS::unobservable, 109.9, kWaitStep},
        {VC::live, GIS::unobservable, 110, kJoinStep}}},
      {"the same when verified input is required", "claude", {{}, 0, {}, true},
       {{VC::live, GIS::unobservable, 100, kWaitStep}, {VC::live, GIS::unobservable, 110, kFailStep}}},
      {"live and verified: at once", "dot", {}, {{VC::live, GIS::verified, 3, kJoinStep}}},
      {"blocked input fails whatever the chrome", "dot", {},
       {{VC::live, GIS::blocked, 0, kFailStep}, {VC::idle, GIS::blocked, 0, kFailStep}}},
      {"a chrome that is neither fails before any press", "claude", {},
       {{VC::missing, GIS::verified, 0, kFailStep}}},
      {"after a press at 50", "dot", {{"HID click"}, 60, {}, false},
       {{VC::missing, GIS::verified, 59.9, kWaitStep}, {VC::missing, GIS::verified, 60, kFailStep}}},
      {"a live sighting that fell back clears its clock", "dot", {{"HID click"}, 60, {}, false},
       {{VC::live, GIS::unobservable, 55, kWaitStep}, {VC::idle, GIS::unobservable, 57, kWaitStep},
        {VC::idle, GIS::unobservable, 60, kFailStep}}},
      {"live clock starting over after a missing sighting", "claude", {},
       {{VC::live, GIS::unobservable, 1, kWaitStep}, {VC::missing, GIS::unobservable, 2, kFailStep},
        {VC::live, GIS::unobservable, 3, kWaitStep}, {VC::live, GIS::unobservable, 11, kWaitStep},
        {VC::live, GIS::unobservable, 13, kJoinStep}}},
      {"after the press the deadline is the limit", "claude", {{"AXPress"}, 14, {}, true},
       {{VC::live, GIS::unobservable, 12, kWaitStep}, {VC::live, GIS::unobservable, 14, kFailStep}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and `step` writes to the confirmation.
    CallConfirmation confirmation = c.start;
    for (const auto& row : c.rows) {
      SCOPED_TRACE(row.now);
      // `step` changes state as well as answering, so it must run exactly once per row; the macro
      // evaluates its argument once.
      EXPECT_EQ(confirmation.step(c.seat, row.chrome, row.input, row.now), row.step);
    }
  }

  // Reads the live clock itself: the first live sighting stores its own time, and a missing one
  // empties it rather than leaving 12 behind.
  CallConfirmation live;
  live.step("claude", VC::live, GIS::unobservable, 12);
  EXPECT_EQ(live.liveSince, 12);
  live.step("claude", VC::missing, GIS::unobservable, 13);
  EXPECT_EQ(live.liveSince, std::nullopt);
}

TEST(CallConfirmationTest, RecordAndFailure) {
  CallConfirmation confirmation;
  // With nothing recorded, the attempts part reads "none" instead of being blank.
  EXPECT_EQ(confirmation.failure(VC::missing, GIS::unobservable),
            "Call could not confirm voice. Attempts: none. AX: no session or start controls. HAL: unobservable. "
            "Retry Call.");
  confirmation.record(CallAttempt::click, true, 50);
  EXPECT_EQ(confirmation.deadline, 60);
  // An attempt that could not be performed still moves the window: 51 + 10 replaces the 60 set by
  // the click at 50. It is also listed, with its suffix, in the order recorded.
  confirmation.record(CallAttempt::press, false, 51);
  EXPECT_EQ(confirmation.deadline, 61);
  EXPECT_EQ(confirmation.attempts, (std::vector<std::string>{"HID click", "AXPress (unavailable)"}));
  EXPECT_EQ(confirmation.failure(VC::idle, GIS::verified),
            "Call could not confirm voice. Attempts: HID click, AXPress (unavailable). AX: start control present, no "
            "session controls. HAL: BlackHole. Retry Call.");
  // The AX and HAL parts come from the arguments, not from stored state, so one confirmation can
  // describe different sightings.
  EXPECT_NE(confirmation.failure(VC::live, GIS::blocked).find("HAL: non-BlackHole or unavailable device."),
            std::string::npos);
}

TEST(GuestInputTest, StateAndJoinDecision) {
  struct State {
    std::vector<DeviceID> inputs;
    // No BlackHole outranks an empty input list: {} with nullopt is blocked, while {} with device
    // 5 is unobservable. A repeated 5 stays verified, one foreign device among them blocks, and 0
    // is treated as a device like any other.
    std::optional<DeviceID> blackHole;
    GIS expected;
  } states[] = {{{}, std::nullopt, GIS::blocked}, {{5, 5}, 5, GIS::verified}, {{5, 7}, 5, GIS::blocked},
                {{}, 5, GIS::unobservable},       {{0}, 5, GIS::blocked},      {{5}, std::nullopt, GIS::blocked}};
  for (const auto& s : states) EXPECT_EQ(guestInputState(s.inputs, s.blackHole), s.expected);

  using D = GuestJoinDecision;
  struct Decision {
    GIS input;
    int polls;
    // The answers with voice confirmed and without. Verified input joins on confirmed voice at any
    // listed count, and blocked input never does. Unobservable input joins only at exactly 0
    // polls: at 1 and at -1 it waits. Without confirmation, 0 and -1 both block.
    D confirmed, unconfirmed;
  } decisions[] = {
      {GIS::verified, 10, D::join, D::wait},     {GIS::verified, 1, D::join, D::wait},
      {GIS::verified, 0, D::join, D::block},     {GIS::unobservable, 10, D::wait, D::wait},
      {GIS::unobservable, 1, D::wait, D::wait},  {GIS::unobservable, 0, D::join, D::block},
      {GIS::blocked, 10, D::block, D::block},    {GIS::blocked, 0, D::block, D::block},
      {GIS::unobservable, -1, D::wait, D::block},
  };
  for (const auto& d : decisions) {
    SCOPED_TRACE(std::string(caseName(d.input)) + " " + std::to_string(d.polls));
    EXPECT_EQ(guestJoinDecision(d.input, true, d.polls), d.confirmed);
    EXPECT_EQ(guestJoinDecision(d.input, false, d.polls), d.unconfirmed);
  }
}

TEST(SessionEndTest, TheSecondMissingScanInARowEnds) {
  struct Scan {
    std::optional<VC> chrome;
    GIS input;
    bool windowGone;
    bool ended;
    // The count expected after this scan, which the next scan starts from.
    int missing;
  };
  struct Case {
    const char* name;
    // Whether BlackHole input was seen earlier in the session. With it, unobservable input counts
    // as missing even beside live controls; without it, the same scan leaves the count at 0.
    bool verifiedBefore;
    std::vector<Scan> scans;
  } cases[] = {
      {"blocked input ends at once and leaves the count", false, {{VC::live, GIS::blocked, false, true, 0}}},
      {"idle twice; a live scan between starts over", false,
       {{VC::idle, GIS::verified, false, false, 1}, {VC::live, GIS::verified, false, false, 0},
        {VC::idle, GIS::verified, false, false, 1}, {VC::idle, GIS::verified, false, true, 2}}},
      {"window gone, no controls: only without observable input", false,
       {{VC::missing, GIS::verified, true, false, 0}, {VC::missing, GIS::unobservable, true, false, 1},
        {VC::missing, GIS::unobservable, true, true, 2}}},
      {"BlackHole input lost counts whatever the chrome", true,
       {{VC::live, GIS::unobservable, false, false, 1}, {VC::live, GIS::unobservable, false, true, 2}}},
      {"an absent chrome never counts by itself", false,
       {{std::nullopt, GIS::unobservable, true, false, 0}, {VC::ambiguous, GIS::unobservable, false, false, 0},
        {VC::transitioning, GIS::verified, false, false, 0}}},
      {"unobservable beside a present window, never verified", false,
       {{VC::live, GIS::unobservable, false, false, 0}, {VC::missing, GIS::unobservable, false, false, 0},
        {VC::live, GIS::unobservable, false, false, 0}, {VC::missing, GIS::unobservable, false, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller owns the count and hands it back by reference on every scan. Idle, live, idle,
    // idle gives 1, 0, 1, 2, and only the last one ends the session.
    int missing = 0;
    for (const auto& s : c.scans) {
      EXPECT_EQ(sessionEnded(s.chrome, s.input, c.verifiedBefore, s.windowGone, missing), s.ended);
      // Checked after the call that updates it. Blocked input ends the session with the count
      // still 0, so a caller cannot infer the end from the count.
      EXPECT_EQ(missing, s.missing);
    }
  }
}

TEST(HangUpOrderTest, EndVoiceAndIdleConfirmation) {
  struct Case {
    std::string seat;
    int idleAfter;  // dispatches before the app answers idle; 0: never
    std::vector<CallAttempt> dispatched;
    bool confirmed;
  } cases[] = {
      {"dot", 1, {CallAttempt::click}, true},
      {"claude", 1, {CallAttempt::press}, true},
      {"claude", 2, {CallAttempt::press, CallAttempt::click}, true},
      {"dot", 0, {CallAttempt::click}, false},
      {"claude", 0, {CallAttempt::press, CallAttempt::click}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seat + " " + std::to_string(c.idleAfter));
    // Shared by both callbacks: the app's idle answer depends on how many dispatches were made.
    // For "claude" with idleAfter 2, the press leaves one entry and idle is false; the click makes
    // two and idle is true.
    std::vector<CallAttempt> dispatched;
    auto ended = endVoice(
        c.seat,
        [&](CallAttempt method) -> RoomResult<> {
          dispatched.push_back(method);
          return {};
        },
        [&] { return c.idleAfter > 0 && static_cast<int>(dispatched.size()) >= c.idleAfter; });
    // Compares order as well as number, so a "dot" that never goes idle must show one click and no
    // second try.
    EXPECT_EQ(dispatched, c.dispatched);
    EXPECT_EQ(ended.has_value(), c.confirmed);
    if (!c.confirmed) {
      EXPECT_EQ(replyText(ended.error()), kHangUpUnconfirmed);
    }
  }
  // A press that cannot be made ends it at once.
  int calls = 0;
  // Idle would answer true here, so ignoring the failed dispatch would look like a successful
  // hang-up. The single call also shows that the "claude" click does not follow a refused press.
  auto refused = endVoice(
      "claude",
      [&](CallAttempt) -> RoomResult<> {
        ++calls;
        return roomFailure("no press");
      },
      [] { return true; });
  EXPECT_EQ(replyText(refused.error()), "no press");
  EXPECT_EQ(calls, 1);

  sim::Machine machine;
  // Two idle answers in a row, 150 ms apart; a busy answer starts the count over.
  std::vector<bool> answers = {true, false, true, true};
  // The run of idle answers goes 1, 0, 1, 2, so four questions are needed. A fifth would make `at`
  // throw.
  std::size_t asked = 0;
  EXPECT_TRUE(confirmGuestIdle(*machine.clock, 2.0, [&] { return answers.at(asked++); }));
  EXPECT_EQ(asked, 4u);
  // One pause per question, the first included: the app is never asked before it has had 150 ms.
  EXPECT_EQ(machine.clock->slept(), std::vector<double>(4, 0.15));
  // Never idle: asked until 2 s have passed.
  const double before = machine.clock->uptime();
  EXPECT_FALSE(confirmGuestIdle(*machine.clock, 2.0, [] { return false; }));
  // The limit is tested only before a pause. Thirteen pauses reach 1.95 s, still under 2, so a
  // fourteenth runs and ends at 2.1.
  EXPECT_NEAR(machine.clock->uptime() - before, 2.1, 1e-9);
}

TEST(ScanGuestTest, PendingSessionOrDiscovery) {
  struct Case {
    const char* name;
    bool pending;
    // A plain int stands in for the session, since the scan needs nothing of it but the optional
    // around it.
    std::optional<int> session;
    bool ends;
    // What the scan returns, and what remains in the session afterwards.
    std::optional<int> target, left;
    int tested;
  } cases[] = {
      {"a pending call is left alone", true, 1, true, std::nullopt, 1, 0},
      {"no session: the discovery", false, std::nullopt, false, 7, std::nullopt, 0},
      {"a session that lasts is kept, updated", false, 1, false, std::nullopt, 2, 1},
      {"a session that ended goes", false, 1, true, 7, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<int> session = c.session;
    int tested = 0;
    const std::optional<int> target = scanGuest(
        session, c.pending,
        [&](int& s) {
          ++tested;
          // Changes the session through the reference, so a kept session must come back as 2, not
          // 1. The ended one is also changed, then reset before the discovery returns 7.
          ++s;
          return c.ends;
        },
        [] { return std::optional<int>(7); });
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(session, c.left);
    // Zero for a pending call although its `ends` is true: the end test must not even be asked.
    EXPECT_EQ(tested, c.tested);
  }
}

TEST(GuestDiscoveryTest, TheFirstMatchingRowDecides) {
  struct Case {
    const char* status;
    const char* fix;
    // The defaults describe a ready seat, so a row names only what differs. Several rows also
    // break a later condition to prove the order: "Needs BlackHole" has joined set, so a missing
    // driver outranks a joined session, and "Joined" is unidentified, so joining outranks
    // identification.
    bool installed = true, running = true, accessibility = true, loaded = true, restart = false, supported = true,
         identified = true, inputReady = true, joined = false;
  } cases[] = {
      {.status = "Not installed", .fix = "download", .installed = false, .running = false, .accessibility = false},
      {.status = "Installed, not running", .fix = "open", .running = false, .supported = false},
      {.status = "Needs macOS 14.2", .fix = "voice", .accessibility = false, .supported = false},
      {.status = "Needs Accessibility", .fix = "accessibility", .accessibility = false, .loaded = false},
      {.status = "Needs BlackHole restart", .fix = "voice", .loaded = false, .restart = true},
      {.status = "Needs BlackHole", .fix = "blackhole", .loaded = false, .joined = true},
      {.status = "Joined \u00b7 gated", .fix = "", .identified = false, .joined = true},
      {.status = "Running", .fix = "open", .identified = false, .inputReady = false},
      {.status = "Ready", .fix = ""},
      {.status = "Needs BlackHole input", .fix = "open", .inputReady = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Nine bools go in by position; swapping two would still compile.
    const core::Json entry = guestDiscovery(c.installed, c.running, c.accessibility, c.loaded, c.restart, c.supported,
                                            c.identified, c.inputReady, c.joined, "Talk with Claude");
    EXPECT_EQ(entry["status"], c.status);
    EXPECT_EQ(entry["fix"], c.fix);
    // Ready belongs to that one status: a joined seat reports false.
    EXPECT_EQ(entry["ready"], std::string(c.status) == "Ready");
    EXPECT_EQ(entry["installed"], c.installed);
    EXPECT_EQ(entry["running"], c.running);
    EXPECT_EQ(entry["callLabel"], "Talk with Claude");
    EXPECT_TRUE(entry["message"].is_string() && !entry["message"].get<std::string>().empty());
    // Pins the entry to exactly seven keys, so adding one means changing this count.
    EXPECT_EQ(entry.size(), 7u);
  }
  EXPECT_EQ(guestDiscovery(true, true, true, true, false, true, true, true, false, "Call")["message"],
            "Call is ready. Audio stays gated until this seat has the floor.");
}

}  // namespace
}  // namespace mirelo
