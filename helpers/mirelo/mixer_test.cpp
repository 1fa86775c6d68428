// The floor mixer: who holds the floor when, whose audio is heard where, and barge-in.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "helpers/mirelo/mixer.h"

namespace mirelo {
namespace {

using core::Json;

constexpr double t0 = 1'767'225'600'000.0;

std::vector<float> block(std::size_t n, float value) { return std::vector<float>(n, value); }

// A running room: active, the owner holding the floor.
struct Room {
  FloorMixer mixer;
  Room() { mixer.activate(); }
  // Hands the floor over and lets the cooldown pass.
  void give(const std::string& seat, double at) {
    mixer.setFloor(seat, at);
    mixer.tick(at + kCooldownMs);
  }
  std::vector<float> speakers(std::size_t frames, double now) {
    std::vector<float> out(frames, 9);
    mixer.render(out, now);
    return out;
  }
  std::vector<float> blackHole(std::size_t frames, double now) {
    std::vector<float> out(frames * 2, 9);
    AudioBuffer buffer{2, static_cast<std::uint32_t>(out.size() * 4), out.data()};
    mixer.renderBlackHole(std::span(&buffer, 1), now);
    return out;
  }
};

bool ditherOnly(const std::vector<float>& samples) {
  for (float v : samples)
    if (std::abs(v) >= ditherPeak) return false;
  return true;
}

TEST(FloorMixerTest, ANewMixerHoldsNoFloor) {
  FloorMixer mixer;
  EXPECT_EQ(mixer.snapshot(), Json::parse(R"({"active":false,"floor":"none","cooldownUntil":0.0,"revision":0,
      "amplitudes":{"you":0.0,"chair":0.0,"dot":0.0,"claude":0.0},"gates":{"chair":true,"dot":true,"claude":true},
      "bargeLatencyMs":0.0,"muted":false})"));
  EXPECT_FALSE(mixer.receive(block(10, 0.5f), "you", 48'000, t0));
}

TEST(FloorMixerTest, HandOverWaitsOutTheCooldown) {
  Room room;
  room.mixer.setFloor("dot", t0);
  EXPECT_EQ(room.mixer.floor(), "none");
  EXPECT_EQ(room.mixer.pending(), "dot");
  EXPECT_EQ(room.mixer.snapshot()["revision"], 1);
  EXPECT_EQ(room.mixer.snapshot()["cooldownUntil"], t0 + 450);
  EXPECT_EQ(room.mixer.speechTailUntil(), t0 + 450);

  room.mixer.tick(t0 + 449);
  EXPECT_FALSE(room.mixer.receive(block(10, 0.5f), "dot", 48'000, t0 + 449));
  EXPECT_EQ(room.mixer.floor(), "none");
  room.mixer.tick(t0 + 450);
  EXPECT_EQ(room.mixer.floor(), "dot");
  EXPECT_EQ(room.mixer.snapshot()["revision"], 2);
  EXPECT_TRUE(room.mixer.receive(block(10, 0.5f), "dot", 48'000, t0 + 450));
  EXPECT_EQ(room.mixer.queued("dot"), 10);
  EXPECT_EQ(room.mixer.snapshot()["gates"], Json::parse(R"({"chair":true,"dot":false,"claude":true})"));
}

TEST(FloorMixerTest, HandOversThatChangeNothingOrRestartTheCooldown) {
  Room room;
  room.mixer.setFloor("guest", t0);  // not a seat
  EXPECT_EQ(room.mixer.snapshot()["revision"], 0);
  EXPECT_EQ(room.mixer.floor(), "you");

  room.give("dot", t0);
  const Json promoted = room.mixer.snapshot();
  room.mixer.setFloor("dot", t0 + 500);  // already the holder
  EXPECT_EQ(room.mixer.snapshot(), promoted);

  room.mixer.setFloor("claude", t0 + 1'000);
  room.mixer.setFloor("claude", t0 + 1'300);  // during its cooldown: restarted
  EXPECT_EQ(room.mixer.snapshot()["cooldownUntil"], t0 + 1'750);
  room.mixer.tick(t0 + 1'700);
  EXPECT_EQ(room.mixer.floor(), "none");
  room.mixer.tick(t0 + 1'750);
  EXPECT_EQ(room.mixer.floor(), "claude");

  room.mixer.setFloor("none", t0 + 2'000);  // silences everybody
  room.mixer.tick(t0 + 3'000);
  EXPECT_EQ(room.mixer.floor(), "none");
  EXPECT_EQ(room.mixer.pending(), "none");
}

TEST(FloorMixerTest, OnlyTheFloorHolderIsQueued) {
  Room room;
  room.give("dot", t0);
  EXPECT_FALSE(room.mixer.receive(block(10, 0.5f), "claude", 48'000, t0 + 1'000));
  EXPECT_EQ(room.mixer.queued("claude"), 0);
  EXPECT_FALSE(room.mixer.receive(block(10, 0.5f), "guest", 48'000, t0 + 1'000));
  EXPECT_FALSE(room.mixer.receive(block(10, 0.5f), "dot", 0, t0 + 1'000));
  EXPECT_FALSE(room.mixer.receive(block(10, 0.5f), "dot", std::nan(""), t0 + 1'000));
  EXPECT_EQ(room.mixer.queued("dot"), 0);
  EXPECT_EQ(room.mixer.queued("guest"), std::nullopt);
  // A new hand-over empties the queues.
  EXPECT_TRUE(room.mixer.receive(block(10, 0.5f), "dot", 48'000, t0 + 1'000));
  room.mixer.setFloor("chair", t0 + 1'100);
  EXPECT_EQ(room.mixer.queued("dot"), 0);
}

TEST(FloorMixerTest, BlocksAtOtherRatesAreConvertedOnTheirOwn) {
  struct Case {
    double rate;
    std::size_t samples;
    bool taken;
    std::int64_t queued;
  } cases[] = {
      {24'000, 480, true, 960},        // twice the length
      {96'000, 480, true, 240},        // half
      {44'100, 441, true, 480},
      {1, 4, false, 0},                // would be 192,000 samples: refused
      {1e-300, 4, false, 0},           // a length far beyond any integer
      {1e300, 4, false, 0},            // no sample at all
      {INFINITY, 4, false, 0},
      {24'000, 0, false, 0},           // empty at another rate
      {48'000, 0, true, 0},            // empty at the mixer's rate
  };
  for (const auto& c : cases) {
    Room room;
    room.give("dot", t0);
    EXPECT_EQ(room.mixer.receive(block(c.samples, 0.25f), "dot", c.rate, t0 + 500), c.taken) << c.rate;
    EXPECT_EQ(room.mixer.queued("dot"), c.queued) << c.rate;
  }

  // Linear interpolation between neighbours, the last one held.
  Room room;
  room.give("chair", t0);
  ASSERT_TRUE(room.mixer.receive(std::vector<float>{0.0f, 0.5f}, "chair", 24'000, t0 + 500));
  EXPECT_EQ(room.speakers(4, t0 + 500), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.5f}));
}

TEST(FloorMixerTest, WhoHearsWhom) {
  // A guest listening through BlackHole: the owner hears it, the feed carries dither only.
  Room listening;
  ASSERT_TRUE(listening.mixer.startFeed(48'000));
  listening.mixer.addListener("dot");
  listening.give("dot", t0);
  ASSERT_TRUE(listening.mixer.receive(block(480, 0.5f), "dot", 48'000, t0 + 500));
  EXPECT_EQ(listening.speakers(480, t0 + 500), block(480, 0.5f));
  EXPECT_TRUE(ditherOnly(listening.blackHole(480, t0 + 500)));
  EXPECT_EQ(listening.mixer.snapshot()["amplitudes"]["dot"], 0.5);

  // The chair: both hear it (the guests at half level).
  Room chair;
  ASSERT_TRUE(chair.mixer.startFeed(48'000));
  chair.give("chair", t0);
  ASSERT_TRUE(chair.mixer.receive(block(480, 0.5f), "chair", 48'000, t0 + 500));
  EXPECT_EQ(chair.speakers(480, t0 + 500), block(480, 0.5f));
  for (float v : chair.blackHole(480, t0 + 500)) ASSERT_NEAR(v, 0.25f, ditherPeak);
  EXPECT_EQ(chair.mixer.feedState().frames, 480u);

  // The owner's own voice is never played back; the other seats' levels drop to 0.
  Room owner;
  EXPECT_EQ(owner.speakers(64, t0), block(64, 0));
  EXPECT_EQ(owner.mixer.snapshot()["amplitudes"], Json::parse(R"({"you":0.0,"chair":0.0,"dot":0.0,"claude":0.0})"));
}

TEST(FloorMixerTest, MutedRoomIsSilentEverywhere) {
  Room room;
  ASSERT_TRUE(room.mixer.startFeed(48'000));
  room.give("chair", t0);
  ASSERT_TRUE(room.mixer.receive(block(480, 0.5f), "chair", 48'000, t0 + 500));
  room.mixer.setMuted(true);
  EXPECT_FALSE(room.mixer.receive(block(480, 0.5f), "chair", 48'000, t0 + 500));
  EXPECT_EQ(room.speakers(480, t0 + 500), block(480, 0));
  EXPECT_TRUE(ditherOnly(room.blackHole(480, t0 + 500)));
  EXPECT_EQ(room.mixer.snapshot()["gates"], Json::parse(R"({"chair":true,"dot":true,"claude":true})"));
  EXPECT_EQ(room.mixer.snapshot()["muted"], true);
  EXPECT_FALSE(room.mixer.mic(block(512, 0.5f), t0 + 600));  // no voice while muted
  EXPECT_EQ(room.mixer.snapshot()["amplitudes"]["you"], 0.0);
}

TEST(FloorMixerTest, VoiceOnTheMicrophoneTakesTheFloorBack) {
  Room room;
  room.give("dot", t0);
  // Level 0.035 is not voice, 0.036 is.
  EXPECT_FALSE(room.mixer.mic(block(512, kVoiceLevel), t0 + 500));
  EXPECT_EQ(room.mixer.floor(), "dot");
  EXPECT_TRUE(room.mixer.mic(block(512, 0.036f), t0 + 520));
  EXPECT_EQ(room.mixer.floor(), "you");
  EXPECT_EQ(room.mixer.pending(), "you");
  EXPECT_EQ(room.mixer.snapshot()["bargeLatencyMs"], 0.0);  // the onset is this very block
  EXPECT_EQ(room.mixer.speechTailUntil(), t0 + 520 + 450);
  EXPECT_FALSE(room.mixer.mic(block(512, 0.036f), t0 + 540));  // already the owner's

  // A NaN in a block is measured as 0, so the report stays encodable.
  std::vector<float> broken = block(512, 0.5f);
  broken[3] = std::nanf("");
  room.mixer.mic(broken, t0 + 560);
  EXPECT_TRUE(std::isfinite(room.mixer.snapshot()["amplitudes"]["you"].get<double>()));
}

TEST(FloorMixerTest, BargeLatencyCountsFromTheOnsetOfTheRunOfVoice) {
  // The run survives a pause of 250 ms.
  Room kept;
  EXPECT_FALSE(kept.mixer.mic(block(512, 0.1f), t0));  // onset while the owner holds the floor
  kept.mixer.mic(block(512, 0), t0 + 250);
  kept.give("dot", t0 + 260);
  EXPECT_TRUE(kept.mixer.mic(block(512, 0.1f), t0 + 400));
  EXPECT_EQ(kept.mixer.snapshot()["bargeLatencyMs"], 400.0);

  // A silent block more than 250 ms after the last voice ends the run.
  Room reset;
  reset.mixer.mic(block(512, 0.1f), t0);
  reset.mixer.mic(block(512, 0), t0 + 251);
  reset.give("dot", t0 + 260);
  EXPECT_TRUE(reset.mixer.mic(block(512, 0.1f), t0 + 900));
  EXPECT_EQ(reset.mixer.snapshot()["bargeLatencyMs"], 0.0);
}

TEST(FloorMixerTest, TheOwnerReachesTheGuestsOnlyWhileHoldingTheFloor) {
  Room room;
  ASSERT_TRUE(room.mixer.startFeed(48'000));
  room.mixer.mic(block(480, 0.02f), t0);  // quiet, not voice, still heard
  for (float v : room.blackHole(480, t0)) ASSERT_NEAR(v, 0.01f, ditherPeak);
  room.give("chair", t0 + 10);
  room.mixer.mic(block(480, 0.02f), t0 + 500);
  EXPECT_TRUE(ditherOnly(room.blackHole(480, t0 + 500)));
}

TEST(FloorMixerTest, BargeEmptiesEveryQueueAndStopRoomReleasesTheFloor) {
  Room room;
  room.give("chair", t0);
  ASSERT_TRUE(room.mixer.receive(block(100, 0.5f), "chair", 48'000, t0 + 500));
  room.speakers(10, t0 + 500);
  room.mixer.barge(t0 + 600);
  EXPECT_EQ(room.mixer.queued("chair"), 0);
  EXPECT_EQ(room.mixer.snapshot()["amplitudes"]["chair"], 0.0);
  EXPECT_EQ(room.mixer.snapshot()["revision"], 3);

  room.mixer.stopRoom();
  EXPECT_FALSE(room.mixer.active());
  EXPECT_EQ(room.mixer.floor(), "none");
  EXPECT_EQ(room.mixer.pending(), "none");
}

}  // namespace
}  // namespace mirelo
