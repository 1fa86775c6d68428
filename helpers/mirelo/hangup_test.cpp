// Hanging up on the scripted machine: the owned route and Claude's HID retry, the resolved
// route's passes and "marking Left", "end" across seats, and the scans that find a session
// ended, moved or its app gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/voice_app.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using core::Json;
using platform::AxActionResult;
using sim::CallSim;
using sim::Machine;
using sim::VoiceApp;

Json callOf(const std::string& seat) { return {{"action", "call"}, {"seat", seat}}; }
Json hangupOf(const std::string& seat) { return {{"action", "hangup"}, {"seat", seat}}; }

// A room with the seat joined through a real call.
void join(CallSim& sim, const std::string& seat) {
  sim.send(callOf(seat));
  const auto reply = sim.replyTo(sim.lastID());
  ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply") << testing::PrintToString(sim.machine.log->lines());
}

// Counts whole lines that are equal, not lines that merely contain the text.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The session's window still holds the end button, so the hang-up must never reach the resolved
// route. The "dot" seat clicks at once, while Claude gets AXPress and, if that has no effect, a
// HID click on the same button.
TEST(HangUpTest, TheOwnedRoute) {
  struct Case {
    std::string seat;
    int deafPresses;  // end presses the app ignores first
    std::string log;  // empty: the owned route did not confirm
    std::vector<std::string> dispatched;
  } cases[] = {
      {"dot", 0, "dot hang-up AX=idle twice HAL=verified",
       {"stop voice chat frame=(500.0, 640.0, 40.0, 30.0) method=HID click"}},
      {"claude", 0, "claude hang-up AX=idle twice HAL=verified",
       {"end conversation frame=(1400.0, 640.0, 40.0, 30.0) method=AXPress"}},
      {"claude", 1, "claude hang-up AX=idle twice HAL=verified",
       {"end conversation frame=(1400.0, 640.0, 40.0, 30.0) method=AXPress",
        "end conversation frame=(1400.0, 640.0, 40.0, 30.0) method=HID click"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seat + " " + std::to_string(c.deafPresses));
    CallSim sim;
    VoiceApp app(sim.machine, c.seat, c.seat == "dot" ? 601 : 701);
    sim.startRoom();
    join(sim, c.seat);
    app.ignoreEnd = c.deafPresses > 0;
    if (c.deafPresses > 0) {
      // The first press is lost; the second works.
      auto end = app.end;
      // This press reports done although the session stays live, so only the idle check can notice
      // that it failed and bring on the click.
      sim.machine.actions->script(end, "AXPress", [&] {
        ++app.endPresses;
        return AxActionResult::done;
      });
      sim.machine.onClick(end, [&] {
        ++app.endPresses;
        app.ignoreEnd = false;
        app.goIdle();
      });
    }
    const auto reply = sim.send(hangupOf(c.seat));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true) << *reply;
    EXPECT_EQ((*reply)["status"]["joined"], Json::array());
    EXPECT_FALSE(app.live());
    // Once is enough to show that the route confirmed and did not log its result twice.
    EXPECT_EQ(sim.machine.log->containing(c.log).size(), 1u);
    std::vector<std::string> dispatched;
    // The call that joined the seat also logged a method; the label keeps only the presses on the
    // end control.
    for (auto& line : sim.machine.log->containing(" method="))
      if (line.starts_with(endLabel(c.seat))) dispatched.push_back(line);
    EXPECT_EQ(dispatched, c.dispatched);
    EXPECT_TRUE(sim.machine.log->containing("re-resolving").empty());
    // Handing the foreground back takes a moment after the reply. The host must be in front again
    // at the end.
    sim.run(100ms);
    auto front = sim.frontmost();
    EXPECT_TRUE(front && front->pid == CallSim::kHost);
  }
}

// Each scene is set up after the join, so the session still points at the old window and the owned
// route fails before the search of the whole app begins.
TEST(HangUpTest, TheResolvedRoute) {
  struct Case {
    const char* name;
    std::function<void(CallSim&, VoiceApp&)> scene;
    std::string error;  // empty: hung up
    std::string log;
  };
  const std::vector<Case> cases = {
      {"the live controls moved to another window",
       [](CallSim& s, VoiceApp& app) {
         // The old window loses both its end and its start control, so nothing there reads as live
         // or idle. The only end button is now in the other window.
         app.goIdle();
         app.composer->remove_child(app.start);
         auto other = s.machine.addWindow(app.app, "Claude", {1000, 100, 400, 300});
         auto end = s.machine.addControl(other, "AXButton", "End conversation", {1100, 300, 40, 30});
         // The press takes the button away, which leaves no live control and lets the second route
         // confirm.
         s.machine.actions->script(end, "AXPress", [other, end] {
           other->remove_child(end);
           return AxActionResult::done;
         });
       },
       "", "claude hang-up re-resolved AX=idle twice"},
      {"no controls left: marking Left",
       [](CallSim&, VoiceApp& app) {
         app.goIdle();
         app.composer->remove_child(app.start);
       },
       "", "claude hang-up: no live voice controls; marking Left"},
      {"live, but no end control",
       [](CallSim&, VoiceApp& app) { app.composer->remove_child(app.end); },
       liveWithoutEndButton("claude"), ""},
      {"an app that ignores every press", [](CallSim&, VoiceApp& app) { app.ignoreEnd = true; },
       resolvedHangUpUnconfirmed("claude"), "claude owned hang-up unconfirmed; re-resolving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    VoiceApp claude(sim.machine, "claude", 701);
    sim.startRoom();
    join(sim, "claude");
    c.scene(sim, claude);
    // Joining has slept too; only the pauses from here on belong to the hang-up.
    const auto slept = sim.machine.clock->slept().size();
    const auto reply = sim.send(hangupOf("claude"));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], c.error.empty()) << *reply;
    if (!c.error.empty()) {
      EXPECT_EQ((*reply)["error"], c.error);
      EXPECT_EQ((*reply)["status"]["joined"], Json::array({"claude"}));  // a failed hang-up keeps the session
    } else {
      EXPECT_EQ((*reply)["status"]["joined"], Json::array());
    }
    if (!c.log.empty()) {
      EXPECT_EQ(sim.machine.log->containing(c.log).size(), 1u);
    }
    if (c.name == std::string("no controls left: marking Left")) {
      // 16 searches and 4 checks, 75 ms apart: 18 pauses; and 4 each to bring the app forward for
      // the owned route and to give the foreground back.
      const auto all = sim.machine.clock->slept();
      const std::vector<double> pauses(all.begin() + static_cast<long>(slept), all.end());
      EXPECT_EQ(pauses, std::vector<double>(18 + 4 + 4, 0.075));
    }
    if (c.name == std::string("an app that ignores every press")) {
      // Owned: AXPress, then a HID click; resolved: AXPress, then a HID click.
      const auto lines = sim.machine.log->lines();
      // Each route uses both methods once, which makes two of each and four presses in all. The
      // frame stays the same because the button never moves.
      EXPECT_EQ(count(lines, "end conversation frame=(1400.0, 640.0, 40.0, 30.0) method=AXPress"), 2u);
      EXPECT_EQ(count(lines, "end conversation frame=(1400.0, 640.0, 40.0, 30.0) method=HID click"), 2u);
      EXPECT_EQ(claude.endPresses, 4);
    }
  }
}

// Two seats for which no button is pressed: one that is no guest seat, which is an error, and one
// whose app has quit, which is a success.
TEST(HangUpTest, SeatsThatNeedNoPress) {
  CallSim sim;
  const auto unknown = sim.send(hangupOf("you"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"], kUnknownGuestSeat);

  // A joined app that has quit: its session is dropped.
  VoiceApp dot(sim.machine, "dot", 601);
  sim.startRoom();
  join(sim, "dot");
  // The app disappears from the running list without a scan in between, so the hang-up itself has
  // to discover it.
  sim.machine.workspace->removeRunning(601);
  const auto reply = sim.send(hangupOf("dot"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["status"]["joined"], Json::array());
  EXPECT_EQ(dot.endPresses, 0);
}

// Claude joins first and cannot be hung up, yet "dot" must still be ended. Unlike a single
// hang-up, "end" clears the joined seats and closes the room even where a press failed, and only
// names the seat in hangupFailed.
TEST(HangUpTest, EndHangsUpEverySeatAndListsTheFailures) {
  CallSim sim;
  VoiceApp dot(sim.machine, "dot", 601);
  VoiceApp claude(sim.machine, "claude", 701);
  sim.startRoom();
  join(sim, "claude");
  join(sim, "dot");
  claude.ignoreEnd = true;
  const auto reply = sim.send({{"action", "end"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["status"]["hangupFailed"], Json::array({"claude"}));
  EXPECT_EQ((*reply)["status"]["joined"], Json::array());
  EXPECT_EQ((*reply)["status"]["active"], false);
  EXPECT_FALSE(dot.live());
  EXPECT_EQ(sim.machine.log->containing("claude End hang-up failed; continuing").size(), 1u);
}

// The call is neither confirmed nor failed when "end" arrives. It must be answered as cancelled,
// and it must not be listed as a failed hang-up.
TEST(HangUpTest, EndHangsUpACallStillBeingConfirmed) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  sim.startRoom();
  sim.machine.actions->script(claude.start, "AXPress", [] { return AxActionResult::done; });  // no session shows
  sim.send(callOf("claude"));
  const std::int64_t call = sim.lastID();
  // Long enough for the press to have gone out, while the call is still waiting for a session to
  // show.
  sim.run(300ms);
  const auto ended = sim.send({{"action", "end"}});
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["status"]["hangupFailed"], Json::array());
  const auto cancelled = sim.replyTo(call, 1s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], kCallCancelled);
  const auto ids = sim.replied();
  // The reply to "end" has to come before the cancelled call's own reply.
  EXPECT_LT(std::find(ids.begin(), ids.end(), sim.lastID()), std::find(ids.begin(), ids.end(), call));
}

// What the scans make of a joined session.

TEST(SessionScanTest, AnEndedSessionGoesAtTheSecondMissingScan) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  sim.startRoom();
  join(sim, "claude");
  claude.goIdle();  // the owner ended it in the app
  // The first scan without live controls only counts as missing, so the seat is still joined; the
  // next one drops it.
  EXPECT_EQ(sim.send({{"action", "scan"}})->at("status")["joined"], Json::array({"claude"}));
  EXPECT_EQ(sim.send({{"action", "scan"}})->at("status")["joined"], Json::array());
  // Its floor went with it: the seat needs a new call.
  EXPECT_EQ(sim.send({{"action", "floor"}, {"seat", "claude"}})->at("error"), kCallBeforeFloor);
}

// The session starts with its owner and origin in different windows. When the owner closes, the
// scan has to find the live controls in the origin and make that the new owner.
TEST(SessionScanTest, TheLiveControlsMovingToTheOriginWindowMoveTheSession) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  // The press opens the session in a voice window of its own.
  std::shared_ptr<platform::FakeAxElement> voice;
  // Runs during the join and sets voice, which has to happen before the window is removed further
  // down.
  sim.machine.actions->script(claude.start, "AXPress", [&] {
    ++claude.startPresses;
    voice = sim.machine.addWindow(claude.app, "Voice conversation with Claude", {1000, 100, 300, 200});
    sim.machine.addControl(voice, "AXButton", "End conversation", {1100, 200, 40, 30});
    return AxActionResult::done;
  });
  sim.startRoom();
  join(sim, "claude");
  // The voice window closes while the conversation window goes live.
  claude.app->remove_child(voice);
  claude.goLive();
  // Three scans are one more than it takes to drop a session with missing controls, so staying
  // joined shows that the move was recognised.
  for (int scan = 0; scan < 3; ++scan) EXPECT_EQ(sim.send({{"action", "scan"}})->at("status")["joined"], Json::array({"claude"}));

  // The session now lives in the conversation window: its end button hangs it up.
  const auto reply = sim.send(hangupOf("claude"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << *reply;
  // Both routes log a text that starts differently after "hang-up"; this one is written only by
  // the owned route, so the session's new owner was used.
  EXPECT_EQ(sim.machine.log->containing("claude hang-up AX=idle twice").size(), 1u);
}

// A restart comes back under the new pid 602 with the same app. It must be found as running, but
// the old session, floor and tap must not carry over to it.
TEST(SessionScanTest, AnAppThatQuitsOrRestartsForgetsItsSeat) {
  struct Case {
    const char* name;
    bool restarts;
  } cases[] = {{"quits", false}, {"restarts", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    VoiceApp dot(sim.machine, "dot", 601);
    // Discovery has to be watched before the apps change, or appsChanged below would have nobody
    // to tell.
    sim.onQueue([&] { sim.room->observeDiscovery(); });
    sim.startRoom();
    join(sim, "dot");
    sim.send({{"action", "floor"}, {"seat", "dot"}});
    // Gives the floor time to settle, so that its return to "you" is a real change.
    sim.run(500ms);
    EXPECT_EQ(sim.status()["floor"], "dot");
    sim.machine.workspace->removeRunning(601);
    if (c.restarts) sim.machine.addApp(602, "com.openai.chat", "ChatGPT");
    // Clears earlier output, so the last line read below stems from the change of apps.
    sim.take();
    sim.machine.guestApps->appsChanged();  // the desktop says so: at once
    sim.control->runReady();
    const auto lines = sim.take();
    ASSERT_FALSE(lines.empty());
    const Json report = lines.back()["status"];
    EXPECT_EQ(report["joined"], Json::array());
    EXPECT_EQ(report["floor"], "you");
    EXPECT_FALSE(sim.room->hasTap("dot"));
    EXPECT_EQ(report["discovery"]["dot"]["running"], c.restarts);
  }
}

}  // namespace
}  // namespace mirelo
