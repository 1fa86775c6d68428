// The chair's playback on the scripted machine, with real recordings: refusals, resampling,
// pacing, the reply and its interruptions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Sample i is (i + 1) / 1024, so the first is 1/1024 and none is zero: a played sample can't be
// mistaken for silence. The division is by a power of two and so exact in a float for these
// lengths, which lets the tests compare samples with plain equality.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i + 1) / 1024.0f;
  return out;
}

class PlaybackTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override { sim.machine.equip(); }

  // Brings the room to where a recording can play: started, with the chair on the floor. The rate
  // is scripted before the start request, and the last take() throws away the replies to ids 1 and
  // 2 so that a test sees only what its own play causes.
  void startAt(double rate) {
    sim.machine.engines->setScript({.input = standardFormat(rate, 1), .output = standardFormat(rate, 2)});
    sim.send({{"id", 1}, {"action", "start"}});
    sim.send({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
    sim.advance(490ms);
    sim.take();
  }
  std::string recording(const std::string& name, int rate, std::vector<float> samples, int channels = 1) {
    const std::string path = (env.root() / name).string();
    sim::writeRecording(path, rate, channels, samples);
    return path;
  }
  // The replies written since the last look.
  std::vector<Json> replies() {
    // take() empties the output, so lines without an id are dropped here for good and a later look
    // can't find them.
    std::vector<Json> out;
    for (auto& line : sim.take())
      if (line.contains("id")) out.push_back(std::move(line));
    return out;
  }
  // A null result means the play was accepted and its reply is still owed; a refusal comes back at
  // once, because the clock isn't advanced here.
  Json play(const std::string& path, std::int64_t id = 7) {
    sim.send({{"id", id}, {"action", "play"}, {"path", path}});
    auto answered = replies();
    return answered.empty() ? Json() : answered.back();
  }

  sim::SimRoom sim;
};

TEST_F(PlaybackTest, RefusedRecordingsAnswerAtOnce) {
  startAt(48'000);
  const auto text = env.root() / "notes.txt";
  testsupport::spill(text, "not a recording");
  const auto fifo = env.root() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(env.root() / "folder.wav");
  // A readable file with zero frames has its own error, unlike the files that can't be read as
  // audio.
  const std::string empty = recording("empty.wav", 48'000, {});
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  } cases[] = {
      {"no path", "", kAudioOperationFailed},
      {"missing", (env.root() / "missing.wav").string(), kAudioOperationFailed},
      {"not audio", text.string(), kAudioOperationFailed},
      {"a FIFO, which would block the queue", fifo.string(), kAudioOperationFailed},
      {"a folder", (env.root() / "folder.wav").string(), kAudioOperationFailed},
      {"no frames", empty, kRecordingInvalid},
  };
  for (const auto& c : cases) {
    const Json reply = play(c.path);
    EXPECT_EQ(reply["ok"], false) << c.name;
    EXPECT_EQ(reply["error"], c.error) << c.name;
  }
  // The chair still holds the floor and nothing plays.
  EXPECT_EQ(play(recording("fine.wav", 48'000, ramp(8)))["ok"], nullptr);  // parked: it plays
}

TEST_F(PlaybackTest, OnlyTheChairOnTheFloorPlaysOneRecordingAtATime) {
  const std::string path = recording("one.wav", 48'000, ramp(48'000));
  EXPECT_EQ(play(path)["error"], kChairWithoutFloor);  // no room
  sim.send({{"id", 1}, {"action", "start"}});
  sim.take();
  EXPECT_EQ(play(path)["error"], kChairWithoutFloor);  // the owner holds it
  sim.send({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
  sim.advance(490ms);
  sim.take();
  // The clock doesn't move between these two plays, so the first, one second long, is still parked
  // when the second is refused.
  EXPECT_EQ(play(path, 3), Json());  // parked
  EXPECT_EQ(play(path, 4)["error"], kChairWithoutFloor);
}

TEST_F(PlaybackTest, ResampledByTheNearestEarlierSample) {
  struct Case {
    double fileRate, mixerRate;
    std::size_t in;
  } cases[] = {{24'000, 48'000, 100}, {48'000, 44'100, 480}, {44'100, 48'000, 441}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileRate) + " into " + std::to_string(c.mixerRate));
    // Each case needs its own room, since the mixer's rate is scripted before the start.
    sim::SimRoom room;
    room.machine.equip();
    room.machine.engines->setScript({.input = standardFormat(c.mixerRate, 1), .output = standardFormat(c.mixerRate, 2)});
    room.send({{"id", 1}, {"action", "start"}});
    room.send({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
    room.advance(490ms);
    const auto samples = ramp(c.in);
    const std::string path = (env.root() / "r.wav").string();
    sim::writeRecording(path, static_cast<int>(c.fileRate), 1, samples);
    room.send({{"id", 3}, {"action", "play"}, {"path", path}});
    room.advance(40ms);  // a tick queues the first slice
    // The length at the mixer's rate: 48,000 * 100 / 24,000 = 200 frames, then 441 and 480 for the
    // other cases. Multiplying before dividing keeps whole results exact, so the cast doesn't lose
    // a frame.
    const auto n = static_cast<std::size_t>(c.mixerRate * static_cast<double>(c.in) / c.fileRate);
    const auto heard = room.machine.engines->render(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      // Rounds down to the earlier sample. From 24,000 to 48,000, frame 3 falls at 1.5 and takes
      // sample 1; from 48,000 to 44,100, frame 11 takes sample 11 and frame 12, at 13.06, takes
      // sample 13, so sample 12 is skipped.
      const auto from = static_cast<std::size_t>(c.fileRate * static_cast<double>(i) / c.mixerRate);
      ASSERT_EQ(heard[i], samples[std::min(from, c.in - 1)]) << i;
    }
    EXPECT_EQ(heard[n], 0.0f);  // nothing after the end
  }
}

TEST_F(PlaybackTest, PacedInSlicesAndAnswered450msAfterTheLastIsHeard) {
  startAt(48'000);
  // Two channels: only the first is the chair's.
  std::vector<float> stereo;
  // The 12,000 frames last 250 ms, exactly two slices. The second channel is a constant -1, so
  // mixing it in would change the first sample checked below.
  for (const float x : ramp(12'000)) {
    stereo.push_back(x);
    stereo.push_back(-1.0f);
  }
  EXPECT_EQ(play(recording("stereo.wav", 48'000, stereo, 2)), Json());
  sim.advance(40ms);
  EXPECT_EQ(sim.room->mixer().queued("chair"), 6'000);  // one slice of 125 ms
  // Time alone doesn't release a slice: nothing has been rendered, so the queue stays at one slice
  // however many ticks pass.
  sim.advance(400ms);
  EXPECT_EQ(sim.room->mixer().queued("chair"), 6'000);  // the next waits until it is heard
  const auto first = sim.machine.engines->render(6'000);
  EXPECT_EQ(first[0], ramp(1)[0]);
  sim.advance(40ms);
  EXPECT_EQ(sim.room->mixer().queued("chair"), 6'000);
  sim.machine.engines->render(6'000);
  sim.advance(40ms);  // all of it heard: the speech tail starts
  const double tail = sim.room->mixer().speechTailUntil();
  // The tail is set at a tick somewhere within the 40 ms just advanced, hence the tolerance.
  EXPECT_NEAR(tail, sim.machine.clock->epochMS() + 450, 40);
  EXPECT_TRUE(replies().empty());
  sim.advance(450ms);
  const auto answered = replies();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["id"], 7);
  EXPECT_EQ(answered[0]["ok"], true);
}

TEST_F(PlaybackTest, InterruptionsAnswerThePlayWithItsError) {
  struct Case {
    const char* name;
    Json request;  // none: the room stops
    bool atTheNextTick;
  } cases[] = {
      {"barge", {{"id", 20}, {"action", "barge"}}, false},
      {"mute", {{"id", 20}, {"action", "mute"}}, false},
      {"another seat takes the floor", {{"id", 20}, {"action", "floor"}, {"seat", "you"}}, true},
      {"the room stops", nullptr, false},
  };
  // Two seconds of sound, and no case renders any of it, so the play can't finish by itself before
  // the interruption.
  const std::string path = recording("long.wav", 48'000, std::vector<float>(96'000, 0.1f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimRoom room;
    room.machine.equip();
    room.send({{"id", 1}, {"action", "start"}});
    room.send({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
    room.advance(490ms);
    room.send({{"id", 7}, {"action", "play"}, {"path", path}});
    room.advance(80ms);
    room.take();
    if (c.request.is_null())
      room.onQueue([&] { room.room->stop(); });
    else
      room.send(c.request);
    // A change of floor reaches the play only at the next tick, while the other cases must answer
    // it without the clock moving.
    if (c.atTheNextTick) room.advance(40ms);
    std::vector<Json> answered;
    // The interrupting request gets a reply too, under id 20, and events have no id and read as 0;
    // only the play's own answer is counted.
    for (auto& line : room.take())
      if (line.value("id", 0) == 7) answered.push_back(line);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["ok"], false);
    EXPECT_EQ(answered[0]["error"], kChairInterrupted);
    // The unheard slice must be dropped as well, or the chair would go on talking after the
    // interruption.
    EXPECT_EQ(room.room->mixer().queued("chair"), 0);
  }
}

TEST(RecordingReaderTest, FirstChannelAtTheFilesRate) {
  testsupport::IsolatedEnv env;
  const std::string path = (env.root() / "two.wav").string();
  // Two interleaved frames, with the second channel negated so that a mix would give zeros. The
  // reader keeps the file's rate; resampling happens later, on the way to the mixer.
  sim::writeRecording(path, 22'050, 2, std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f});
  const auto read = readRecording(path);
  ASSERT_TRUE(read) << logText(read.error());
  EXPECT_EQ(read->sampleRate, 22'050);
  EXPECT_EQ(read->samples, (std::vector<float>{0.5f, 0.25f}));
}

}  // namespace
}  // namespace mirelo
