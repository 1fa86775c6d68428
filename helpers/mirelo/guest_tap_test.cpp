// Guest apps and their taps: plans, late taps, tapped blocks, and the taps a room arms.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helpers/mirelo/guest_tap.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using core::Json;

// The directory plays no part, only the last path component and the seat. The "you" case has a
// valid file name but is refused because it is not a guest seat.
TEST(GuestAppTest, TheBundleNameDecides) {
  struct Case {
    const char* seat;
    const char* url;
    bool matches;
  } cases[] = {
      {"dot", "/usr/share/applications/ChatGPT.desktop", true},
      {"dot", "/home/me/.local/share/applications/ChatGPT.desktop", true},
      {"dot", "/usr/share/applications/Codex.desktop", false},
      {"claude", "/usr/share/applications/ChatGPT.desktop", false},
      {"claude", "/usr/share/applications/Claude.desktop", true},
      {"you", "/usr/share/applications/Claude.desktop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesGuest(c.seat, c.url), c.matches) << c.seat << " " << c.url;
  EXPECT_EQ(guestProcessNotReady("dot"), "ChatGPT hasn\u2019t started its audio yet. Wait a moment, then retry Call.");
}

// Covers both kinds of plan and both refusals. With bundle taps an empty process list is fine;
// without them the same list is refused with the not-ready text.
TEST(GuestTapPlanTest, BundlesWhenTheyCanBeFollowedProcessesOtherwise) {
  for (const std::string seat : {"dot", "claude"}) {
    SCOPED_TRACE(seat);
    const std::string b = seat == "dot" ? "com.openai.codex" : "com.anthropic.claudefordesktop";
    const std::string name = guestAppName(seat);
    const std::vector<ProcessID> none, some{41, 42};
    // Given out of order, with an empty entry and the app's own bundle, to show that the plan
    // sorts, drops the blank and does not list the app twice.
    const std::vector<std::string> noBundles, bundles{b + ".helper", "", b};
    struct Case {
      bool running;
      std::optional<std::string> bundle;
      // These are references, so the vectors declared above have to outlive the table.
      const std::vector<ProcessID>& processes;
      const std::vector<std::string>& processBundles;
      bool supported;
      std::optional<GuestTapPlan> plan;  // none: refused
      std::string error = "";
    } cases[] = {
        {true, b, none, noBundles, true, GuestTapPlan{{}, {b, b + ".helper"}, true}},
        {true, b, some, bundles, true, GuestTapPlan{{41, 42}, {b, b + ".helper"}, true}},
        {true, b, some, bundles, false, GuestTapPlan{{41, 42}, {}, false}},
        {true, b, none, noBundles, false, std::nullopt, guestProcessNotReady(seat)},
        {false, b, some, bundles, true, std::nullopt, "Open " + name + " to the intended conversation, then retry Call."},
        {true, std::nullopt, some, bundles, true, std::nullopt, "Open " + name + " to the intended conversation, then retry Call."},
        {true, "", some, bundles, false, std::nullopt, "Open " + name + " to the intended conversation, then retry Call."},
    };
    // The table runs for both seats, since the bundle and the app name in the error text depend on
    // the seat.
    for (const auto& c : cases) {
      const auto plan = guestTapPlan(seat, c.running, c.bundle, c.processes, c.processBundles, c.supported);
      if (c.plan) {
        ASSERT_TRUE(plan) << replyText(plan.error());
        EXPECT_EQ(*plan, *c.plan);
      } else {
        ASSERT_FALSE(plan);
        EXPECT_EQ(replyText(plan.error()), c.error);
      }
    }
  }
}

// Attached means that every current process is covered: 7 and 8 are both found in {8, 7, 9}, in
// any order and despite the extra 9. With only 7 attached, 8 is left out and the tap must be made
// again. No current process means wait, even when nothing is attached either.
TEST(GuestTapPlanTest, LateTapActions) {
  using V = std::vector<ProcessID>;
  EXPECT_EQ(lateTapAction(V{}, V{}), LateTapAction::wait);
  EXPECT_EQ(lateTapAction(V{7, 8}, V{8, 7, 9}), LateTapAction::attached);
  EXPECT_EQ(lateTapAction(V{7, 8}, V{7}), LateTapAction::rearm);
  EXPECT_EQ(lateTapAction(V{7}, V{}), LateTapAction::rearm);
}

TEST(GuestTapBlockTest, TheLeftChannelReachesTheMixerAndOnlyAcceptedBlocksRecognition) {
  sim::Machine machine;
  FloorMixer mixer;
  mixer.activate();
  mixer.setFloor("dot", 0);
  mixer.tick(450);
  std::vector<float> stereo;
  for (int i = 0; i < 256; ++i) {
    // The left channel rises by 1/512 per frame while the right stays at -0.9. Taking the right
    // channel or averaging the two would therefore change samples[1], which the handler checks.
    stereo.push_back(static_cast<float>(i) / 512.0f);
    stereo.push_back(-0.9f);
  }
  std::vector<std::size_t> heard;
  const OnAudio onAudio = [&](AudioBlock block) {
    heard.push_back(block.samples.size());
    EXPECT_EQ(block.sampleRate, 48'000);
    EXPECT_EQ(block.samples[1], 1.0f / 512.0f);
  };
  // 512 interleaved floats are 2048 bytes, which receiveGuestTap turns into 2048 / 4 / 2 = 256
  // mono frames.
  const AudioBuffer buffer{2, static_cast<std::uint32_t>(stereo.size() * 4), stereo.data()};
  receiveGuestTap(std::span(&buffer, 1), "dot", 48'000, mixer, &onAudio, 500);
  EXPECT_EQ(heard, std::vector<std::size_t>{256});
  EXPECT_EQ(mixer.queued("dot"), 256);

  // 4 bytes hold one sample, fewer than the 2 channels need.
  const AudioBuffer tiny{2, 4, stereo.data()};  // not one whole frame
  receiveGuestTap(std::span(&tiny, 1), "dot", 48'000, mixer, &onAudio, 500);
  const AudioBuffer empty{2, 0, nullptr};
  receiveGuestTap(std::span(&empty, 1), "dot", 48'000, mixer, &onAudio, 500);
  receiveGuestTap(std::span(&buffer, 1), "claude", 48'000, mixer, &onAudio, 500);  // off the floor
  // None of the three blocks above may add anything: two are dropped before the mixer is asked,
  // and the third is refused by it.
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(mixer.queued("dot"), 256);
  EXPECT_EQ(mixer.queued("claude"), 0);
}

class ArmedTapsTest : public ::testing::Test {
 protected:
  ArmedTapsTest() {
    sim.machine.equip();
    sim.machine.addGuest("dot", 100, "com.openai.chat");
    // Process 102 has a bundle that is neither the app's nor below it, so it must not turn up in a
    // plan.
    sim.machine.taps->setProcesses(100, {{100, "com.openai.chat"}, {101, "com.openai.chat.helper"}, {102, "x"}});
  }
  Json start(Json guests) {
    sim.send({{"id", 1}, {"action", "start"}, {"guests", std::move(guests)}});
    // Other output may come with the reply; only the reply carries an id. Null comes back when
    // there is none, and the caller's check then fails.
    for (auto& line : sim.take())
      if (line.contains("id")) return line;
    return nullptr;
  }
  sim::SimRoom sim;
};

// Of the five names only "dot" is a guest seat with a running app. The others must neither cause a
// tap request nor make the start fail.
TEST_F(ArmedTapsTest, ARunningGuestIsTappedOnItsOwnProcessesWhenTheRoomStarts) {
  EXPECT_EQ(start({"you", "chair", "bogus", "dot", "claude"})["ok"], true);  // claude is not running
  const auto requests = sim.machine.taps->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].seat, "dot");
  EXPECT_EQ(requests[0].app.pid, 100);
  // 102 was filtered out by its bundle, while the helper passed because its bundle is the app's
  // plus a dot and a suffix.
  EXPECT_EQ(requests[0].plan, (GuestTapPlan{{100, 101}, {"com.openai.chat", "com.openai.chat.helper"}, true}));
  EXPECT_TRUE(sim.room->hasTap("dot"));
}

// Each case takes away one of the two conditions and leaves the other in place, so each is shown
// to be required by itself. The room still starts.
TEST_F(ArmedTapsTest, NoTapWithoutBlackHoleOrTrust) {
  struct Case {
    const char* name;
    bool blackHole, trusted;
  } cases[] = {{"no BlackHole", false, true}, {"not trusted", true, false}};
  for (const auto& c : cases) {
    sim::SimRoom room;
    room.machine.equip();
    if (!c.blackHole) room.machine.devices->setBlackHole(std::nullopt);
    room.machine.permissions->accessibility = c.trusted;
    room.machine.addGuest("dot", 100, "com.openai.chat");
    room.send({{"id", 1}, {"action", "start"}, {"guests", {"dot"}}});
    EXPECT_EQ(room.take().at(0)["ok"], true) << c.name;
    EXPECT_TRUE(room.machine.taps->requests().empty()) << c.name;
  }
}

// Three ways to fail: a RoomFailure keeps its own text, an OtherFailure is replaced by the general
// one, and in the last case the tap is created but has the wrong sample format.
TEST_F(ArmedTapsTest, AFailedTapIsTheSeatsErrorAndTheRoomStartsAnyway) {
  struct Case {
    std::optional<RoomError> failure;
    CommonFormat format;
    std::string error;
  } cases[] = {
      {RoomFailure{"Create private app gate failed (Core Audio 7). Check audio recording permission."},
       CommonFormat::float32, "Create private app gate failed (Core Audio 7). Check audio recording permission."},
      {OtherFailure{"something else"}, CommonFormat::float32, kTapNotArmed},
      {std::nullopt, CommonFormat::int16, kFloat32Required},
  };
  for (const auto& c : cases) {
    sim::SimRoom room;
    room.machine.equip();
    room.machine.addGuest("dot", 100, "com.openai.chat");
    room.machine.taps->failCreate(c.failure);
    room.machine.taps->setFormat(c.format);
    room.send({{"id", 1}, {"action", "start"}, {"guests", {"dot"}}});
    EXPECT_EQ(room.take().at(0)["ok"], true);
    EXPECT_EQ(room.room->seatErrors().at("dot"), c.error);
    EXPECT_FALSE(room.room->hasTap("dot"));
    // This matters most for the int16 case, where a tap was opened before its format could be read
    // and GuestTap::create has to close it again.
    EXPECT_EQ(room.machine.taps->open("dot"), 0);
  }
}

TEST_F(ArmedTapsTest, ALateTapIsRearmedOnceTheAppsAudioAppears) {
  // With no audio process the plan rests on bundles alone, and the tap is marked as armed late.
  sim.machine.taps->setProcesses(100, {});
  start({"dot"});
  ASSERT_EQ(sim.machine.taps->requests().size(), 1u);
  sim.onQueue([&] { sim.room->reconcileLateTap("dot"); });  // still no audio: it waits
  EXPECT_EQ(sim.machine.taps->requests().size(), 1u);

  sim.machine.taps->setProcesses(100, {{100, "com.openai.chat"}});
  // Process 100 is now current but not attached to the old tap, so lateTapAction answers rearm.
  sim.onQueue([&] { sim.room->reconcileLateTap("dot"); });
  ASSERT_EQ(sim.machine.taps->requests().size(), 2u);
  EXPECT_EQ(sim.machine.taps->open("dot"), 1);  // the old one closed
  const auto log = sim.machine.log->lines();
  EXPECT_EQ(log.back(),
            "dot tap armed late bundles=[com.openai.chat,com.openai.chat.helper] processes=1 attached=0 rearmed=true");

  // The new tap carries the handler: its blocks still reach recognition.
  sim.send({{"id", 2}, {"action", "floor"}, {"seat", "dot"}, {"realtime", true}});
  // The seat has just been given the floor; time has to pass before the mixer lets its audio
  // through.
  sim.advance(490ms);
  sim.machine.taps->deliver("dot", std::vector<float>(960, 0.3f));
  // The tapped block only reaches the recognizer once the control queue has run.
  sim.control->runReady();
  EXPECT_EQ(sim.machine.recognizer->utterances().size(), 1u);

  // The second tap was made with process 100 present, so its armedLate is false and nothing is
  // left to reconcile.
  sim.onQueue([&] { sim.room->reconcileLateTap("dot"); });  // no longer armed late
  EXPECT_EQ(sim.machine.taps->requests().size(), 2u);
}

TEST_F(ArmedTapsTest, ALateTapAlreadyAttachedStays) {
  sim.machine.taps->setProcesses(100, {});
  start({"dot"});
  sim.machine.taps->setProcesses(100, {{100, "com.openai.chat"}});
  // The existing tap has picked up the new process by itself, so current and attached are both
  // {100} and making a new tap would be needless.
  sim.machine.taps->setAttached("dot", {100});
  sim.onQueue([&] { sim.room->reconcileLateTap("dot"); });
  EXPECT_EQ(sim.machine.taps->requests().size(), 1u);
  EXPECT_TRUE(sim.machine.log->lines().back().ends_with("processes=1 attached=1 rearmed=false"));
}

// Brings the seat to the middle of an utterance, with a partial text already answered, before it
// departs. That text must not come out as a line afterwards.
TEST_F(ArmedTapsTest, ADepartedSeatLosesTheFloorAndItsUnfinishedLine) {
  start({"dot"});
  sim.send({{"id", 2}, {"action", "floor"}, {"seat", "dot"}, {"realtime", true}});
  sim.advance(490ms);
  sim.machine.taps->deliver("dot", std::vector<float>(960, 0.3f));
  sim.control->runReady();
  const auto utterance = sim.machine.recognizer->utterances().at(0).id;
  sim.machine.recognizer->answer(utterance, "half a thought", false);
  sim.control->runReady();
  // Throws away the output so far, so that the loop at the end sees only what the departure
  // caused.
  sim.take();
  sim.onQueue([&] { sim.room->gateDepartedSeat("dot"); });
  EXPECT_EQ(sim.room->mixer().floor(), "you");
  EXPECT_TRUE(sim.machine.recognizer->utterances().at(0).cancelled);
  for (const auto& line : sim.take()) EXPECT_NE(line.value("event", ""), "line");
}

}  // namespace
}  // namespace mirelo
