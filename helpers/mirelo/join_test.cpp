// Joining guest calls on the scripted machine: each failure of the preparation at its step, the
// confirmation polls and their one reply, the seats' start presses and the foreground going
// back to the room.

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
using platform::FakeAxElement;
using sim::CallSim;
using sim::element;
using sim::Machine;
using sim::VoiceApp;

Json callOf(const std::string& seat) { return {{"action", "call"}, {"seat", seat}}; }

// ChatGPT on a coding thread: no voice button, and File > New Chat, whose press does `then`.
std::shared_ptr<FakeAxElement> codingThread(CallSim& sim, VoiceApp& dot, std::function<void()> then) {
  // Only detached from the composer: `dot.start` still holds the button, so a test's `then` can
  // put it back.
  dot.composer->remove_child(dot.start);
  auto newChat = element(dot.pid, "AXMenuItem", "New Chat");
  dot.window->add_child(element(dot.pid, "AXMenuBar", {}, {element(dot.pid, "AXMenu", "File", {newChat})}));
  sim.machine.actions->script(newChat, "AXPress", [then = std::move(then)] {
    then();
    return AxActionResult::done;
  });
  return newChat;
}

// False as well when no app is in front at all.
bool hostInFront(CallSim& sim) {
  auto front = sim.frontmost();
  return front && front->pid == CallSim::kHost;
}

// Every case is answered from within `send`, since a failed preparation never reaches the polls.
// Each one also checks that the seat keeps the same error and that nothing was pressed or clicked
// on the way.
TEST(JoinTest, EachPreparationFailureAtItsStep) {
  struct Case {
    const char* name;
    std::string seat;
    std::function<void(CallSim&, VoiceApp&)> setup;
    std::string error;
    // Most setups run after the start, so that the room itself starts normally. The output failure
    // must come first: with the output already open, the call would not try to open it and the
    // failure would not show.
    enum { before, after, never } start = after;  // the room starts before or after the setup
  };
  const std::vector<Case> cases = {
      {"no room", "claude", nullptr, kRoomNotStarted, Case::never},
      {"no BlackHole device", "claude", [](CallSim& s, VoiceApp&) { s.machine.devices->setBlackHole(std::nullopt); },
       kBlackHoleUnavailable},
      {"the BlackHole output cannot open", "claude",
       [](CallSim& s, VoiceApp&) { s.machine.blackHoleIO->failAt("format"); }, "Synthetic format failure",
       Case::before},
      {"not a guest seat", "you", nullptr, kUnknownGuestSeat},
      {"no Accessibility", "claude", [](CallSim& s, VoiceApp&) { s.machine.permissions->accessibility = false; },
       kAccessibilityForCallControls},
      {"the app records from the microphone", "claude",
       [](CallSim&, VoiceApp& app) { app.recordFrom({Machine::kMicrophone}); }, guestInputFailure},
      {"the app is not running", "dot", nullptr, kOpenGuestConversation},
      {"no start control", "claude", [](CallSim&, VoiceApp& app) { app.composer->remove_child(app.start); },
       unidentifiedCallFailure("claude")},
      {"the tap cannot be armed", "claude",
       [](CallSim& s, VoiceApp&) { s.machine.taps->failCreate(RoomFailure{"Synthetic tap failure"}); },
       "Synthetic tap failure"},
      {"a failure of no sentence of its own", "claude",
       [](CallSim& s, VoiceApp&) { s.machine.taps->failCreate(OtherFailure{"pa_context refused"}); },
       kSafeRouteUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    // Claude is the only app on this machine, so the case that calls "dot" finds no running guest.
    VoiceApp claude(sim.machine, "claude", 701);
    if (c.setup && c.start == Case::before) c.setup(sim, claude);
    if (c.start != Case::never) sim.startRoom();
    if (c.setup && c.start != Case::before) c.setup(sim, claude);
    const auto reply = sim.send(callOf(c.seat));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], c.error);
    EXPECT_EQ(sim.room->seatErrors().at(c.seat), c.error);  // shown in discovery too
    EXPECT_EQ(claude.startPresses, 0);
    EXPECT_TRUE(sim.machine.clicks().empty());
  }
  // Only the failure with no sentence of its own says more, in the log.
  CallSim sim;
  // Repeats the last case to look at the log. A `RoomFailure` carries a sentence fit for the
  // reply, while the text of an `OtherFailure` is replaced there by a general one and survives
  // only in the log.
  VoiceApp claude(sim.machine, "claude", 701);
  sim.startRoom();
  sim.machine.taps->failCreate(OtherFailure{"pa_context refused"});
  sim.send(callOf("claude"));
  EXPECT_EQ(sim.machine.log->containing("call failed: pa_context refused").size(), 1u);
}

// The microphone appears while File > New Chat is being pressed, which is after the first input
// check and before the tap is armed. The second input check then refuses the call, with the tap
// already in place.
TEST(JoinTest, ATapArmedForACallThatFailsLaterStaysArmed) {
  CallSim sim;
  VoiceApp dot(sim.machine, "dot", 601);
  sim.startRoom();
  // The new chat comes with its voice button, and the app switched to the microphone meanwhile.
  codingThread(sim, dot, [&] {
    dot.composer->add_child(dot.start);
    dot.recordFrom({Machine::kMicrophone});
  });
  const auto reply = sim.send(callOf("dot"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], kCallPreparationChanged);
  EXPECT_TRUE(sim.room->hasTap("dot"));
  EXPECT_EQ(sim.machine.taps->open("dot"), 1);
  EXPECT_EQ(sim.machine.log->containing("dot no voice button; trying File > New Chat app=com.openai.chat").size(), 1u);
}

TEST(JoinTest, DotJoinsByOneClickAndTheRoomGetsTheForegroundBack) {
  CallSim sim;
  VoiceApp dot(sim.machine, "dot", 601);
  sim.startRoom();
  EXPECT_FALSE(sim.send(callOf("dot")));  // answered by the polls
  // Kept now, because `status()` sends a request of its own and would change `lastID()`.
  const std::int64_t id = sim.lastID();
  EXPECT_EQ(sim.status()["discovery"]["dot"]["status"], "Call attempted \u00b7 still gated");
  const auto reply = sim.replyTo(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true) << *reply;
  EXPECT_EQ((*reply)["status"]["joined"], Json::array({"dot"}));
  EXPECT_EQ((*reply)["status"]["discovery"]["dot"]["status"], "Joined \u00b7 gated");
  EXPECT_EQ(sim.machine.clicks(), std::vector<std::string>{"Start voice chat"});
  EXPECT_EQ(sim.machine.log->containing("dot joined AX=live HAL=verified").size(), 1u);
  EXPECT_EQ(sim.machine.log->containing("dot Call AX=true posting=true HAL=verified").size(), 1u);
  // Gives the delayed restore time to run; the reply itself does not wait for it.
  sim.run(200ms);
  EXPECT_TRUE(hostInFront(sim));

  // Called again: answered at once, nothing pressed.
  const auto again = sim.send(callOf("dot"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true);
  EXPECT_EQ(sim.machine.clicks().size(), 1u);
  EXPECT_EQ(sim.replied().size(), 4u) << "start, status, call, call, and no other";
}

// Both cases start without a voice button, so the call depends on what pressing New Chat brings.
// One press is enough when the button appears; otherwise both permitted tries are used up before
// the call gives up.
TEST(JoinTest, ChatGPTsNewChatRoute) {
  struct Case {
    const char* name;
    bool buttonAppears;
  } cases[] = {{"a new chat with a voice button joins", true}, {"none: the ChatGPT sentence", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    VoiceApp dot(sim.machine, "dot", 601);
    sim.startRoom();
    int presses = 0;
    codingThread(sim, dot, [&] {
      ++presses;
      if (c.buttonAppears) dot.composer->add_child(dot.start);
    });
    sim.send(callOf("dot"));
    const auto reply = sim.replyTo(sim.lastID());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], c.buttonAppears) << *reply;
    EXPECT_EQ(presses, c.buttonAppears ? 1 : 2);
    if (!c.buttonAppears) {
      EXPECT_EQ((*reply)["error"], unidentifiedCallFailure("dot"));
      // `join` writes this line, which shows that the call ended in the preparation and not in a
      // later poll.
      EXPECT_EQ(sim.machine.log->containing("dot unidentified app=").size(), 1u);
    }
    sim.run(200ms);
    EXPECT_TRUE(hostInFront(sim));
  }
}

// With a session already live, confirmation rests on the input alone. BlackHole as the input
// confirms at once and an unobservable input only after a wait, but never for a seat whose input
// has been verified before.
TEST(JoinTest, ClaudeAlreadyInASessionJoinsWithoutAPress) {
  struct Case {
    const char* name;
    std::vector<DeviceID> inputs;
    bool seenOnBlackHole;  // the app's input was verified once before
    bool joins;
    std::chrono::milliseconds within;
  } cases[] = {
      {"verified input: at once", {Machine::kBlackHole}, false, true, 200ms},
      {"unobservable input: after 10 s", {}, false, true, 10'200ms},
      {"unobservable input, once seen on BlackHole", {}, true, false, 10'200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    VoiceApp claude(sim.machine, "claude", 701);
    sim.startRoom();
    if (c.seenOnBlackHole) {
      // This first call is what marks the seat as verified. The hang-up ends the session but not
      // that memory, so the second call is held to the stricter rule.
      sim.send(callOf("claude"));  // joined, then hung up
      ASSERT_EQ((*sim.replyTo(sim.lastID()))["ok"], true);
      sim.send({{"action", "hangup"}, {"seat", "claude"}});
    }
    claude.goLive();
    claude.recordFrom(c.inputs);
    // The earlier call may have pressed the button once, so the test compares against this count
    // and not against zero.
    const int presses = claude.startPresses;
    const auto start = sim.machine.clock->uptime();
    sim.send(callOf("claude"));
    const auto reply = sim.replyTo(sim.lastID());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], c.joins) << *reply;
    EXPECT_LE(sim.machine.clock->uptime() - start, std::chrono::duration<double>(c.within).count());
    // Together with the line above this gives a window of 300 ms: a limit of 10.2 s accepts 9.9 to
    // 10.2 s. For the 200 ms case the lower bound is negative and only the upper one matters.
    EXPECT_GE(sim.machine.clock->uptime() - start, std::chrono::duration<double>(c.within - 300ms).count());
    if (!c.joins) {
      EXPECT_EQ((*reply)["error"],
                "Call could not confirm voice. Attempts: none. AX: session controls present. HAL: unobservable. "
                "Retry Call.");
    }
    EXPECT_EQ(claude.startPresses, presses);
  }
}

TEST(JoinTest, OneReplyPerCallWhilePendingAndCancelledByAHangUp) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  sim.startRoom();
  // The app takes the press but shows no session.
  sim.machine.actions->script(claude.start, "AXPress", [&] {
    ++claude.startPresses;
    return AxActionResult::done;
  });
  EXPECT_FALSE(sim.send(callOf("claude")));
  // Saved before the second call, which takes a new id of its own.
  const std::int64_t first = sim.lastID();
  sim.run(500ms);
  // Several polls have run in these 500 ms, at 150 ms apart, and none of them pressed again.
  EXPECT_EQ(claude.startPresses, 1);
  const auto second = sim.send(callOf("claude"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["error"], kCallPending);

  const auto hung = sim.send({{"action", "hangup"}, {"seat", "claude"}});
  ASSERT_TRUE(hung);
  EXPECT_EQ((*hung)["ok"], true) << *hung;
  // Cancellation is noticed by the next poll, which is at most 150 ms away, so 200 ms is enough
  // for the reply.
  const auto cancelled = sim.replyTo(first, 200ms);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], kCallCancelled);
  // Runs well past the time at which an unconfirmed press would have failed, to show that no poll
  // of the cancelled call is left to answer a second time.
  sim.run(20s);
  const auto ids = sim.replied();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 1);  // and never again
  EXPECT_EQ(claude.startPresses, 1);
}

// The press is accepted but the app stays idle, so the polls keep waiting for a session until the
// attempt's own window closes, long before the 55 s of the call are over.
TEST(JoinTest, APressThatShowsNoSessionFailsWhenItsWindowEnds) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  sim.startRoom();
  sim.machine.actions->script(claude.start, "AXPress", [] { return AxActionResult::done; });
  sim.send(callOf("claude"));
  const auto start = sim.machine.clock->uptime();
  const auto reply = sim.replyTo(sim.lastID());
  ASSERT_TRUE(reply);
  // Accepts 10 to 11 s.
  EXPECT_NEAR(sim.machine.clock->uptime() - start, 10.5, 0.5);
  const std::string sentence =
      "Call could not confirm voice. Attempts: AXPress. AX: start control present, no session controls. HAL: "
      "BlackHole. Retry Call.";
  // The reply, the seat's error and the log must carry the same sentence, as `failPoll` writes all
  // three.
  EXPECT_EQ((*reply)["error"], sentence);
  EXPECT_EQ(sim.room->seatErrors().at("claude"), sentence);
  EXPECT_EQ(sim.machine.log->containing("claude " + sentence).size(), 1u);
  EXPECT_EQ(sim.status()["discovery"]["claude"]["status"], "Still gated");
}

TEST(JoinTest, NothingIsDecidedBeforeBlackHoleDeliversAndTheClockWatchEndsTheWait) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  // Removes the callback that runs while the clock sleeps, so that it cannot deliver BlackHole
  // frames.
  sim.machine.clock->whileAsleep(nullptr);
  sim.send({{"action", "start"}});
  sim.send(callOf("claude"));
  const std::int64_t id = sim.lastID();
  const auto start = sim.machine.clock->uptime();
  std::optional<Json> reply;
  // At most 400 steps of 10 ms, that is 4 s, twice the time the failure should take, so a call
  // that never answers fails the test instead of hanging it.
  for (int step = 0; step < 400 && !reply; ++step) {
    sim.advance(10ms);  // no BlackHole cycle
    // `take` hands over all lines written so far, including those of other requests; one without
    // an id reads as -1 and is skipped.
    for (auto& line : sim.take())
      if (line.value("id", -1) == id) reply = line;
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], kBlackHoleClockStopped);
  EXPECT_NEAR(sim.machine.clock->uptime() - start, 2.0, 0.2);
  // With no frame counted, each poll is put off before the step that could choose a press.
  EXPECT_EQ(claude.startPresses, 0);
}

TEST(JoinTest, ACallPastItsLifeFailsAtItsFirstPoll) {
  CallSim sim;
  VoiceApp dot(sim.machine, "dot", 601);
  sim.startRoom();
  // A preparation that took the call's whole life.
  codingThread(sim, dot, [&] {
    dot.composer->add_child(dot.start);
    // One second more than a call may live. It passes while the preparation is still running, so
    // the preparation succeeds and the first poll, made from within `send`, gives the failure.
    sim.machine.manualClock->advance(56s);
  });
  const auto reply = sim.send(callOf("dot"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"],
            "Call could not confirm voice. Attempts: none. AX: start control present, no session controls. HAL: "
            "BlackHole. Retry Call.");
  EXPECT_TRUE(sim.machine.clicks().empty());
}

TEST(JoinTest, AGuestSessionStartedByHandBeforeThePressFails) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  // The call opens the BlackHole output, so its first poll has no frame yet; by the next one the
  // owner has started the session by hand.
  sim.machine.devices->setBlackHole(std::nullopt);
  sim.startRoom();
  sim.machine.devices->setBlackHole(Machine::kBlackHole);
  EXPECT_FALSE(sim.send(callOf("claude")));
  claude.goLive();
  const auto reply = sim.replyTo(sim.lastID());
  ASSERT_TRUE(reply);
  // The call was prepared on an idle start control and pressed nothing, so the live session found
  // by the next poll is reported as a change and not joined.
  EXPECT_EQ((*reply)["error"], kVoiceStateChanged);
  EXPECT_EQ(claude.startPresses, 0);
}

// The start presses of each seat.

TEST(StartPressTest, ChatGPTsMenuExtra) {
  struct Case {
    const char* name;
    bool menuOpen;
  } cases[] = {{"menu already open: the item alone is pressed", true}, {"menu closed: the extra opens it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    VoiceApp dot(sim.machine, "dot", 601);
    dot.composer->remove_child(dot.start);
    const platform::Rect itemFrame{1500, 30, 120, 20};
    auto item = element(601, "AXMenuItem", "New voice chat");
    // An item without a frame stands for a closed menu; pressing the extra, scripted below, gives
    // it one.
    if (c.menuOpen) item->frame(itemFrame);
    auto extra = element(601, "AXMenuExtra", "ChatGPT", {element(601, "AXMenu", {}, {item})});
    extra->frame({1500, 0, 30, 22});
    // Before opening the menu the call checks which element lies at the extra's place, so the hit
    // test must answer with the extra itself.
    sim.machine.accessibility->add_hit({1500, 0, 30, 22}, extra);
    dot.app->set("AXExtrasMenuBar", platform::AxRef(element(601, "AXMenuBar", {}, {extra})));
    sim.machine.actions->script(extra, "AXPress", [&] {
      item->frame(itemFrame);
      return AxActionResult::done;
    });
    // "New voice chat" opens a new conversation window with its own start button, in front.
    sim.machine.actions->script(item, "AXPress", [&] {
      auto fresh = sim.machine.addWindow(dot.app, "ChatGPT", {100, 100, 800, 600});
      dot.window = fresh;
      dot.composer = element(601, "AXGroup", "Composer");
      fresh->add_child(dot.composer);
      dot.start = nullptr;
      dot.goIdle();
      // The new window must have the focus, because the call accepts a start button only in the
      // focused conversation.
      sim.machine.focus(dot.app, fresh);
      return AxActionResult::done;
    });
    sim.startRoom();
    sim.send(callOf("dot"));
    const auto reply = sim.replyTo(sim.lastID());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true) << *reply;
    EXPECT_EQ(sim.machine.log->containing("ChatGPT menu extra AXPress status=0").size(), c.menuOpen ? 0u : 1u);
    EXPECT_EQ(sim.machine.log->containing("New voice chat AXPress status=0").size(), 1u);
    EXPECT_EQ(sim.machine.clicks(), std::vector<std::string>{"Start voice chat"});
  }
}

// The button vanishes when the app is brought forward and returns after `delay`. The repeated
// window search outlasts a delay of 2 s but not one of 3.5 s, and then fails without a click.
TEST(StartPressTest, ChatGPTsButtonMayTakeTwoSecondsAfterActivation) {
  struct Case {
    double delay;
    bool joins;
  } cases[] = {{2.0, true}, {3.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    CallSim sim;
    VoiceApp dot(sim.machine, "dot", 601);
    sim.startRoom();
    // Brought forward, the app redraws its composer for a while.
    std::optional<double> since;
    sim.machine.launcher->on_activate = [&, workspace = sim.machine.workspace](pid_t pid) {
      // This hook decides what activation does on the machine, so it has to bring the app forward
      // itself before it alters the composer.
      workspace->bringForward(pid);
      if (pid == 601 && !since && dot.start) {
        since = sim.machine.clock->uptime();
        dot.composer->remove_child(dot.start);
      }
    };
    sim.machine.clock->whileAsleep([&] {
      // Frames must keep coming during the pauses; otherwise the call could fail for a stopped
      // BlackHole clock and not for the missing button.
      sim.machine.blackHoleIO->pump(480);
      if (since && sim.machine.clock->uptime() - *since >= c.delay && dot.start) {
        dot.composer->add_child(dot.start);
        // A time far in the future makes the elapsed time negative, so the button is not added
        // again. As `since` still holds a value, a later activation does not remove the button
        // either.
        since = 1e9;  // once
      }
    });
    sim.send(callOf("dot"));
    const auto reply = sim.replyTo(sim.lastID());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], c.joins) << *reply;
    if (!c.joins) {
      EXPECT_EQ((*reply)["error"], kDotStartUnresolved);
      EXPECT_TRUE(sim.machine.clicks().empty());
      EXPECT_TRUE(hostInFront(sim));  // given back at once
    }
  }
}

TEST(StartPressTest, ClaudesFocusedConversation) {
  struct Case {
    const char* name;
    std::function<void(CallSim&, VoiceApp&)> scene;
    std::string error;  // empty: joins
  };
  const std::vector<Case> cases = {
      {"beside an idle voice window",
       [](CallSim& s, VoiceApp& app) {
         auto voice = s.machine.addWindow(app.app, "Voice conversation with Claude", {1000, 100, 300, 200});
         s.machine.addControl(voice, "AXButton", "Talk with Claude", {1100, 200, 40, 30});
         // Puts the conversation back in focus, since the press requires the focused window to be
         // the one the call was prepared with.
         s.machine.focus(app.app, app.window);
       },
       ""},
      {"another conversation in front after activation",
       [](CallSim& s, VoiceApp& app) {
         auto other = s.machine.addWindow(app.app, "Claude", {1000, 100, 400, 300});
         s.machine.launcher->on_activate = [&s, &app, other, workspace = s.machine.workspace](pid_t pid) {
           workspace->bringForward(pid);
           // The focus moves only when the app is activated for the press, so the preparation
           // still finds the original conversation and the check after activation is the one that
           // fails.
           s.machine.focus(app.app, other);
         };
       },
       kLostClaudeConversation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    VoiceApp claude(sim.machine, "claude", 701);
    c.scene(sim, claude);
    sim.startRoom();
    sim.send(callOf("claude"));
    const auto reply = sim.replyTo(sim.lastID());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], c.error.empty()) << *reply;
    EXPECT_EQ(claude.startPresses, c.error.empty() ? 1 : 0);
    if (!c.error.empty()) {
      EXPECT_EQ((*reply)["error"], c.error);
      EXPECT_EQ(sim.machine.log->containing(c.error).size(), 2u);  // where it arose, and the call's failure
    } else {
      // Nothing redraws the window here, so the control looked up after activation is the same
      // element that the preparation found.
      EXPECT_EQ(sim.machine.log->containing("Talk with Claude rebound sameElement=true").size(), 1u);
      EXPECT_EQ(sim.machine.log->containing("Talk with Claude HAL=verified").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace mirelo
