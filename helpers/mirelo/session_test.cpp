// A room session on the scripted machine: its start and refusals, the graph, the 40 ms tick
// (collapse, drains, the joined-input watch), the BlackHole output and its clock.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"
#include "helpers/mirelo/values.h"
#include "tests/support/env.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using core::Json;
using sim::Machine;

// The lines that answer a request, and the status events, apart.
std::vector<Json> replies(const std::vector<Json>& lines) {
  // A line counts as a reply when it carries an id, whatever its value.
  std::vector<Json> out;
  for (const auto& line : lines)
    if (line.contains("id")) out.push_back(line);
  return out;
}

// The default in value() lets lines without an event key pass through unharmed, and only the inner
// status object is kept.
std::vector<Json> statusEvents(const std::vector<Json>& lines) {
  std::vector<Json> out;
  for (const auto& line : lines)
    if (line.value("event", "") == "status") out.push_back(line["status"]);
  return out;
}

// Matches the whole recorded call, arguments included: "tap 512 44100" is not counted under "tap".
std::size_t count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// One equipped machine with a room on it for each test. The helpers talk to the room by requests
// and empty its output with take(), so lines a test wants to see must be taken before the next
// helper call.
class SessionTest : public testsupport::IsolatedTest {
 protected:
  SessionTest() { sim.machine.equip(); }

  // Expects exactly one reply, and hands back a null value if there was none so that the reply
  // list is not indexed while empty.
  Json start(Json guests = Json::array()) {
    sim.send({{"id", 1}, {"action", "start"}, {"guests", std::move(guests)}});
    const auto answered = replies(sim.take());
    EXPECT_EQ(answered.size(), 1u);
    return answered.empty() ? Json() : answered[0];
  }
  // A request without an action is answered with the current status. The last reply is used
  // because earlier ones may still be waiting, and every line taken here is gone for the test.
  Json status() {
    sim.send({{"id", 99}});
    const auto answered = replies(sim.take());
    return answered.empty() ? Json() : answered.back()["status"];
  }
  // Hands the floor over and waits out the cooldown.
  void floor(const std::string& seat) {
    sim.send({{"id", 98}, {"action", "floor"}, {"seat", seat}, {"realtime", true}});
    sim.advance(490ms);  // the cooldown and a tick
    // Drops the reply and the status events of the handover, so the test's next take() holds only
    // what follows.
    sim.take();
  }
  // Ticks for `span` while the BlackHole device keeps its clock.
  void run(std::chrono::milliseconds span) {
    // 480 frames are 10 ms at 48 kHz, so frames and clock advance in step; run(200ms) pumps 20
    // times. A span that is not a multiple of 10 ms is rounded up.
    for (auto at = 0ms; at < span; at += 10ms) {
      sim.machine.blackHoleIO->pump(480);
      sim.advance(10ms);
    }
  }

  sim::SimRoom sim;
};

// Each refusal has to come before the graph is built, with its own error text, and leave the room
// idle.
TEST_F(SessionTest, StartRefusesBeforeAnyGraph) {
  struct Case {
    const char* name;
    MicrophoneAccess access;
    RoomDefaultDevices defaults;
    const char* error;
  } cases[] = {
      {"microphone refused", MicrophoneAccess::denied, {Machine::kMicrophone, Machine::kSpeakers}, kAllowMicrophone},
      {"no sound server", MicrophoneAccess::noServer, {Machine::kMicrophone, Machine::kSpeakers}, graphStartFailure},
      {"no default input", MicrophoneAccess::granted, {0, Machine::kSpeakers}, kSelectMicrophone},
      {"BlackHole as the input", MicrophoneAccess::granted, {Machine::kBlackHole, Machine::kSpeakers},
       kSelectMicrophone},
      {"BlackHole as the output", MicrophoneAccess::granted, {Machine::kMicrophone, Machine::kBlackHole},
       kChooseSpeakers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a room of its own, so no device setting or engine state carries over from
    // the case before.
    sim::SimRoom room;
    room.machine.equip();
    room.machine.engines->access = c.access;
    room.machine.devices->setDefaults(c.defaults);
    room.send({{"id", 1}, {"action", "start"}});
    const auto lines = room.take();
    // The reply is the only line: a refused start sends no status event beside it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["error"], c.error);
    EXPECT_EQ(lines[0]["status"]["active"], false);
    EXPECT_EQ(room.machine.engines->calls(), std::vector<std::string>{"make"});  // no graph was touched
    // Five tick periods, enough for a wrongly started tick to show itself.
    room.advance(200ms);
    EXPECT_TRUE(room.take().empty());  // and no tick runs
  }
}

// Echo cancellation is tried first and a plain graph once after it. A start that succeeds on the
// second try is still ok but names the fallback in lastFallback; when both fail the reply is an
// error and lastFallback stays empty.
TEST_F(SessionTest, EchoCancellationFallsBackOnceAndBothFailuresStopTheGraph) {
  struct Case {
    const char* name;
    sim::SimEngines::Script script;
    const char* error;      // none: started
    const char* fallback;
  } cases[] = {
      {"with echo cancellation", {}, nullptr, ""},
      {"echo cancellation cannot be enabled", {.voiceFails = true}, nullptr, kEchoUnavailable},
      {"the echo-cancelled graph cannot start", {.startWithVoiceFails = true}, nullptr, kEchoUnavailable},
      {"no graph at all", {.startFails = true}, graphStartFailure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimRoom room;
    room.machine.equip();
    room.machine.engines->setScript(c.script);
    room.send({{"id", 1}, {"action", "start"}});
    const auto answered = replies(room.take());
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["ok"], c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(answered[0]["error"], c.error);
    }
    EXPECT_EQ(answered[0]["status"]["active"], c.error == nullptr);
    EXPECT_EQ(answered[0]["status"]["lastFallback"], c.fallback);
    const auto calls = room.machine.engines->calls();
    // Every failed attempt is stopped, and each attempt has an engine of its own.
    const std::size_t attempts = c.error ? 2 : (*c.fallback ? 2 : 1);
    // When voice processing cannot be enabled the first attempt ends before "start", so one is
    // added for it: one recorded start plus one makes two attempts. The other failures happen in
    // "start" itself and are already counted.
    EXPECT_EQ(count(calls, "start") + (c.script.voiceFails ? 1 : 0), attempts) << ::testing::PrintToString(calls);
    // One engine exists in any case and each failed attempt costs one more: 1 for a clean start, 2
    // after a fallback, 3 when both attempts fail.
    EXPECT_EQ(count(calls, "make"), 1 + (c.error ? 2 : attempts - 1));
    // The second attempt does not ask for echo cancellation again.
    EXPECT_EQ(count(calls, "voice"), 1u);
  }
}

// A start on a running room is answered ok but leaves the graph, the BlackHole output and the taps
// as they are.
TEST_F(SessionTest, ASecondStartTouchesNothing) {
  sim.machine.addGuest("dot", 100, "com.example.chat");
  EXPECT_EQ(start()["ok"], true);
  const auto calls = sim.machine.engines->calls();
  const auto events = sim.machine.blackHoleIO->events();
  // The guest named here exists on the machine, so the empty tap requests below show that the
  // second start ignored its guest list, not that there was nobody to tap.
  EXPECT_EQ(start({"dot"})["ok"], true);
  EXPECT_EQ(sim.machine.engines->calls(), calls);
  EXPECT_EQ(sim.machine.blackHoleIO->events(), events);
  EXPECT_TRUE(sim.machine.taps->requests().empty());
}

TEST_F(SessionTest, TheGraphRunsAtTheMicrophonesRateThroughTheMixer) {
  // Input and output rates differ on purpose, so the calls below tell which one the graph took.
  sim.machine.engines->setScript({.input = standardFormat(44'100, 2), .output = standardFormat(48'000, 2)});
  ASSERT_EQ(start()["ok"], true);
  const auto calls = sim.machine.engines->calls();
  EXPECT_EQ(count(calls, "attach 44100"), 1u);
  EXPECT_EQ(count(calls, "tap 512 44100"), 1u);  // echo cancelled: the client format
  EXPECT_EQ(status()["floor"], "you");

  floor("chair");
  // Sent at the graph's own rate, so the two samples come out unchanged. Rendering three frames
  // then shows that the one past the end of the queue is silence.
  sim.send({{"id", 2}, {"action", "pcm"}, {"seat", "chair"}, {"sampleRate", 44'100}, {"samples", {0.25, 0.5}}});
  sim.take();
  EXPECT_EQ(sim.machine.engines->render(3), (std::vector<float>{0.25f, 0.5f, 0.0f}));

  // The owner's voice on the microphone takes the floor back and says so at once.
  sim.machine.engines->mic(std::vector<float>(512, 0.3f));
  // Only work already queued is run and the clock is not advanced, so the status event cannot have
  // waited for a tick.
  sim.control->runReady();
  const auto events = statusEvents(sim.take());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["floor"], "you");
  EXPECT_EQ(sim.machine.engines->render(2), (std::vector<float>{0.0f, 0.0f}));
}

// Both ways of losing a device must end alike: the pending playback is answered with an error, the
// BlackHole output is closed, and the room can start again.
TEST_F(SessionTest, ALostDeviceCollapsesTheSessionAndAStartReplacesTheEngine) {
  struct Case {
    const char* name;
    bool inputBecomesBlackHole;
  } cases[] = {{"the default input became BlackHole", true}, {"the system stopped the engine", false}};
  const std::string recording = (env.root() / "chair.wav").string();
  // One second of audio that the test does not render, so the playback is still pending when the
  // device goes.
  sim::writeRecording(recording, 48'000, 1, std::vector<float>(48'000, 0.2f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimRoom room;
    room.machine.equip();
    room.send({{"id", 1}, {"action", "start"}});
    room.send({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
    // Lets the cooldown after the handover pass before the chair starts to play.
    room.advance(500ms);
    room.send({{"id", 3}, {"action", "play"}, {"path", recording}});
    // Clears the replies to requests 1 and 2, so that the one reply left to come is the
    // playback's.
    room.take();
    if (c.inputBecomesBlackHole)
      room.machine.devices->setDefaults({Machine::kBlackHole, Machine::kSpeakers});
    else
      room.machine.engines->stopBySystem();
    // One tick period: the loss is noticed by the tick, not by a request.
    room.advance(40ms);
    const auto lines = room.take();
    const auto answered = replies(lines);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["id"], 3);
    EXPECT_EQ(answered[0]["error"], kChairInterrupted);
    // Several status events may have been sent on the way down; the last one holds the settled
    // state.
    const Json after = statusEvents(lines).back();
    EXPECT_EQ(after["active"], false);
    EXPECT_EQ(after["floor"], "none");
    EXPECT_EQ(after["ready"], false);
    EXPECT_EQ(after["error"], kDeviceStopped);
    EXPECT_EQ(after["blackholeFeedRunning"], false);
    EXPECT_EQ(room.machine.blackHoleIO->events().back(), "close");

    // Needed for the BlackHole case, where a start would otherwise be refused for its input
    // device.
    room.machine.devices->setDefaults({Machine::kMicrophone, Machine::kSpeakers});
    const std::size_t made = count(room.machine.engines->calls(), "make");
    room.send({{"id", 4}, {"action", "start"}});
    const auto restarted = replies(room.take());
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0]["ok"], true);
    // A successful start also clears the error left by the collapse.
    EXPECT_EQ(restarted[0]["status"]["error"], nullptr);
    EXPECT_EQ(restarted[0]["status"]["active"], true);
    EXPECT_GT(count(room.machine.engines->calls(), "make"), made);
  }
}

// The wait is counted from a tick, not from the request, and does not begin while the seat still
// has audio queued.
TEST_F(SessionTest, DrainsAreAnswered450msAfterTheTickThatFindsTheSeatsAudioGone) {
  // Parked while no room runs; answered after the first tick of the next one.
  sim.send({{"id", 5}, {"action", "drain"}, {"seat", "dot"}});
  // No tick runs without a room, so time alone does not answer the drain.
  sim.advance(2s);
  EXPECT_TRUE(replies(sim.take()).empty());
  start();
  // The first tick comes with the start itself, so the answer falls exactly 450 ms after it:
  // nothing at 449 ms, the reply one millisecond later.
  sim.advance(449ms);
  EXPECT_TRUE(replies(sim.take()).empty());
  sim.advance(1ms);
  auto answered = replies(sim.take());
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["id"], 5);
  EXPECT_EQ(answered[0]["ok"], true);

  // The floor holder's queued audio first has to be heard.
  floor("chair");
  sim.send({{"id", 2}, {"action", "pcm"}, {"seat", "chair"}, {"samples", std::vector<double>(960, 0.1)}});
  sim.send({{"id", 6}, {"action", "drain"}, {"seat", "chair"}});
  sim.take();
  // Queued audio leaves the ring by being rendered, not by time passing, so a second without a
  // render must leave the drain open.
  sim.advance(1s);
  EXPECT_TRUE(replies(sim.take()).empty());
  // Renders exactly the 960 samples queued above, which leaves the ring empty.
  sim.machine.engines->render(960);
  // The next tick, within 40 ms, finds the ring empty; 450 ms after it comes the answer.
  sim.advance(450ms);
  EXPECT_TRUE(replies(sim.take()).empty());
  sim.advance(40ms);
  answered = replies(sim.take());
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["id"], 6);
}

TEST_F(SessionTest, TheBlackHoleOutputRunsWhileTheDeviceKeepsItsClock) {
  start();
  // The whole order matters: the format is read before the procedure is created, and the streams
  // are switched before the device starts.
  EXPECT_EQ(sim.machine.blackHoleIO->events(),
            (std::vector<std::string>{"format", "create", "input-off", "output-on", "start"}));
  for (const DeviceID device : sim.machine.blackHoleIO->devices()) EXPECT_EQ(device, Machine::kBlackHole);
  Json report = status();
  EXPECT_EQ(report["blackholeFeedRunning"], true);
  EXPECT_EQ(report["blackholeFeedError"], nullptr);

  // Nobody heard: dither. The owner on the floor: the guests hear the microphone at half level.
  for (const float sample : sim.machine.blackHoleIO->pump(480)) EXPECT_LT(std::abs(sample), ditherPeak);
  floor("you");
  // 512 frames cover the 480 pumped next, so no part of that block falls back to dither alone.
  sim.machine.engines->mic(std::vector<float>(512, 0.02f));
  const auto heard = sim.machine.blackHoleIO->pump(480);
  // 480 stereo frames are 960 samples. Each may differ from 0.01 by the dither's peak, with 1e-6
  // more for rounding.
  for (std::size_t i = 0; i < 960; ++i) EXPECT_NEAR(heard[i], 0.01f, ditherPeak + 1e-6) << i;

  // A seat joined and holding the floor; then the device stops calling back.
  sim.onQueue([&] { sim.room->admitGuest("dot", {}); });
  floor("dot");
  // Longer than the 2 s limit, which shows that pumped frames keep the output alive rather than a
  // short test.
  run(3s);
  EXPECT_EQ(status()["blackholeFeedError"], nullptr);
  sim.advance(1'900ms);
  EXPECT_EQ(status()["blackholeFeedError"], nullptr);  // under 2 s without a frame
  // Brings the time without a frame to just over 2.1 s, past the limit.
  sim.advance(200ms);
  report = status();
  EXPECT_EQ(report["blackholeFeedError"], kBlackHoleClockStopped);
  EXPECT_EQ(report["blackholeFeedRunning"], false);
  EXPECT_EQ(report["joined"], Json::array());
  EXPECT_EQ(report["floor"], "you");  // the joined seat's floor was taken back
  EXPECT_EQ(sim.room->seatErrors().at("dot"), kBlackHoleClockStopped);
  EXPECT_EQ(sim.machine.blackHoleIO->events().back(), "close");
}

// The room is worth running without its BlackHole output, so each step's failure is reported in
// the status while the start itself still succeeds.
TEST_F(SessionTest, AFailedOutputLeavesTheRoomRunningAndNothingOpen) {
  struct Case {
    const char* failure;
    bool closed;  // the procedure existed, so it was removed
  } cases[] = {{"format", false}, {"create", false}, {"input-off", true}, {"output-on", true}, {"start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    sim::SimRoom room;
    room.machine.equip();
    room.machine.blackHoleIO->failAt(c.failure);
    room.send({{"id", 1}, {"action", "start"}});
    const auto answered = replies(room.take());
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["ok"], true);
    EXPECT_EQ(answered[0]["status"]["blackholeFeedError"], std::string("Synthetic ") + c.failure + " failure");
    EXPECT_EQ(answered[0]["status"]["blackholeFeedRunning"], false);
    const auto events = room.machine.blackHoleIO->events();
    // The failing step is recorded too, so it is the last event when there was nothing to close.
    // From "input-off" on the procedure exists and "close" must follow.
    EXPECT_EQ(events.back(), c.closed ? "close" : c.failure);
    EXPECT_EQ(count(events, "close"), c.closed ? 1u : 0u);
  }
}

// The watch looks at every process of the guest's app, helpers included, and a single one on
// another input device is enough to remove the guest.
TEST_F(SessionTest, AJoinedGuestThatLeavesBlackHoleLosesItsSessionAtTheNextTick) {
  sim.machine.addGuest("dot", 100, "com.example.chat");
  sim.machine.taps->setProcesses(100, {{100, "com.example.chat"}, {101, "com.example.chat.helper"}, {102, "other"}});
  sim.machine.taps->setInputs(100, std::vector<DeviceID>{Machine::kBlackHole});
  sim.machine.taps->setInputs(101, std::vector<DeviceID>{});  // no input device: passes
  sim.machine.taps->setInputs(102, std::vector<DeviceID>{Machine::kMicrophone});  // not the app's
  start();
  sim.onQueue([&] { sim.room->admitGuest("dot", {}); });
  // The guest holds the floor, so its removal also has to give the floor back.
  floor("dot");
  // Five ticks with the guest staying joined, which proves that the two odd processes set up above
  // do no harm.
  run(200ms);
  EXPECT_EQ(status()["joined"], Json::array({"dot"}));

  // Only the helper changes; the main process stays on BlackHole throughout.
  sim.machine.taps->setInputs(101, std::vector<DeviceID>{Machine::kMicrophone});
  // One tick. run() is used instead of advance() so that the BlackHole clock keeps going and
  // cannot be the reason for the removal.
  run(40ms);
  const Json report = status();
  EXPECT_EQ(report["joined"], Json::array());
  EXPECT_EQ(report["floor"], "you");
  EXPECT_EQ(sim.room->seatErrors().at("dot"), guestInputFailure);
}

// Ending a room tears down the graph but not the guests' taps; those are closed by shutdown.
TEST_F(SessionTest, EndStopsTheGraphAndKeepsTheTapsUntilTheServiceEnds) {
  sim.machine.addGuest("claude", 200, "com.example.claude");
  sim.machine.taps->setProcesses(200, {{200, "com.example.claude"}});
  start({"claude"});
  EXPECT_EQ(sim.machine.taps->open("claude"), 1);
  sim.send({{"id", 2}, {"action", "end"}});
  const Json ended = replies(sim.take()).at(0);
  EXPECT_EQ(ended["ok"], true);
  EXPECT_EQ(ended["status"]["active"], false);
  EXPECT_EQ(ended["status"]["blackholeFeedRunning"], false);
  const auto calls = sim.machine.engines->calls();
  // Only the teardown is compared: the engine is stopped before its tap and nodes are removed, and
  // a new one is made afterwards for the next start.
  const std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stop", "untap", "detach", "make"}));
  EXPECT_EQ(sim.machine.taps->open("claude"), 1);
  // Long enough for 25 ticks, had the timer been left running.
  sim.advance(1s);
  EXPECT_TRUE(statusEvents(sim.take()).empty());  // no tick after the end

  sim.onQueue([&] { sim.room->shutdown(); });
  EXPECT_EQ(sim.machine.taps->open("claude"), 0);
}

// Opening is refused when the device is a default input or output, or when either default is
// unknown (0), since the room could not then tell that it stays clear of them.
TEST(BlackHoleOutputTest, OpensOnlyBesideTheDefaultsAndClosesOnce) {
  auto mixer = std::make_shared<FloorMixer>();
  sim::Machine machine;
  struct Case {
    DeviceID device;
    RoomDefaultDevices defaults;
  } refused[] = {{11, {11, 22}}, {22, {11, 22}}, {71, {0, 22}}, {71, {11, 0}}};
  for (const auto& c : refused) {
    auto io = std::make_shared<sim::SimBlackHoleIO>();
    auto output = BlackHoleOutput::open(c.device, c.defaults, mixer, io, machine.clock);
    ASSERT_FALSE(output);
    EXPECT_EQ(replyText(output.error()), kBlackHoleIsDefault);
    // The refusal comes before the device is touched at all, not even to read its format.
    EXPECT_TRUE(io->events().empty());
  }

  auto io = std::make_shared<sim::SimBlackHoleIO>();
  auto output = BlackHoleOutput::open(71, {11, 22}, mixer, io, machine.clock);
  ASSERT_TRUE(output);
  EXPECT_TRUE(mixer->feedState().running);
  (*output)->close();
  (*output)->close();
  // Drops the output after two explicit closes; the single "close" expected below shows that
  // neither the second close nor the destruction repeats it.
  output->reset();
  EXPECT_EQ(io->events(), (std::vector<std::string>{"format", "create", "input-off", "output-on", "start", "close"}));
  EXPECT_FALSE(mixer->feedState().running);

  // The procedure holds the mixer weakly: once it is gone the device gets silence.
  auto io2 = std::make_shared<sim::SimBlackHoleIO>();
  auto shortLived = std::make_shared<FloorMixer>();
  auto kept = BlackHoleOutput::open(71, {11, 22}, shortLived, io2, machine.clock);
  ASSERT_TRUE(kept);
  // Releases the test's own reference while the output stays open.
  shortLived.reset();
  for (const float sample : io2->pump(16)) EXPECT_NE(sample, 0.9f);  // written
  // Losing the mixer does not stop the device; its callback goes on without one.
  EXPECT_TRUE(io2->started());
}

// A format is accepted only if rate, sample type, channel count and frame size all fit; the layout
// may be interleaved or one buffer a channel.
TEST(BlackHoleFormatTest, OnlyNativeStereoFloat) {
  const StreamDescription interleaved = floatStream(48'000, 2);
  StreamDescription planar = interleaved;
  planar.formatFlags |= kFormatFlagIsNonInterleaved;
  // With a buffer a channel, a frame in one buffer is a single 4-byte float instead of the 8 bytes
  // of an interleaved pair.
  planar.bytesPerFrame = planar.bytesPerPacket = 4;
  // Starts from the accepted description and changes one field, so a refusal can only be due to
  // that field.
  auto with = [&](auto change) {
    StreamDescription d = interleaved;
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    StreamDescription description;
    bool accepted;
  } cases[] = {
      {"interleaved", interleaved, true},
      {"one buffer a channel", planar, true},
      {"24-bit", with([](auto& d) { d.bitsPerChannel = 24; }), false},
      {"mono", with([](auto& d) { d.channelsPerFrame = 1; }), false},
      {"big-endian", with([](auto& d) { d.formatFlags |= kFormatFlagIsBigEndian; }), false},
      {"integer", with([](auto& d) { d.formatFlags &= ~kFormatFlagIsFloat; }), false},
      {"4,000 Hz", with([](auto& d) { d.sampleRate = 4'000; }), false},
      {"no rate", with([](auto& d) { d.sampleRate = std::nan(""); }), false},
      {"interleaved, 4 bytes a frame", with([](auto& d) { d.bytesPerFrame = 4; }), false},
  };
  for (const auto& c : cases) {
    const auto format = blackHoleOutputFormat(c.description);
    EXPECT_EQ(format.has_value(), c.accepted) << c.name;
    // error() may be read only when there is no value.
    if (!format) {
      EXPECT_EQ(replyText(format.error()), kBlackHoleFormat) << c.name;
    }
  }
  EXPECT_EQ(blackHoleOutputFormat(planar)->interleaved, false);

  // The stream-usage record: id, count, one flag a stream.
  std::vector<std::byte> seen;
  ASSERT_TRUE(withBlackHoleStreamUsage(7, 3, true, [&](std::span<const std::byte> bytes) -> RoomResult<> {
    seen.assign(bytes.begin(), bytes.end());
    return {};
  }));
  // The count sits at byte 8 and the flags follow from byte 12, four bytes each: three streams end
  // at 12 + 3 * 4 = 24, and the last flag starts at 20.
  ASSERT_EQ(seen.size(), 24u);
  EXPECT_EQ(std::to_integer<int>(seen[0]), 7);
  EXPECT_EQ(std::to_integer<int>(seen[8]), 3);
  EXPECT_EQ(std::to_integer<int>(seen[20]), 1);
  // The callback would succeed, so this failure comes from the stream count of zero.
  EXPECT_FALSE(withBlackHoleStreamUsage(7, 0, true, [](auto) -> RoomResult<> { return {}; }));
  EXPECT_EQ(replyText(checked(-10875, "Start continuous BlackHole output").error()),
            "Start continuous BlackHole output failed (Core Audio -10875). Check audio recording permission.");
}

// Checks the two pure pieces of a graph start without a machine: the choice of the client format
// and the order of attempts.
TEST(GraphStartTest, ClientFormatAndTheFallbackOrder) {
  // The rate is the input's and the result has one channel, whatever the output's rate or either
  // side's channel count.
  EXPECT_EQ(*monoClientFormat(standardFormat(44'100, 2), standardFormat(48'000, 2)), standardFormat(44'100, 1));
  EXPECT_EQ(*monoClientFormat(standardFormat(48'000, 3), standardFormat(48'000, 2)), standardFormat(48'000, 1));
  // No rate, no channels, or a rate that is not a number on either side is refused. The output is
  // checked even though its rate does not enter the result.
  for (const auto& [input, output] : {std::pair{standardFormat(0, 1), standardFormat(48'000, 2)},
                                      std::pair{standardFormat(48'000, 0), standardFormat(48'000, 2)},
                                      std::pair{standardFormat(48'000, 1), standardFormat(std::nan(""), 2)}})
    EXPECT_EQ(replyText(monoClientFormat(input, output).error()), graphStartFailure);

  struct Case {
    bool voiceWorks, plainWorks;
    std::vector<std::string> calls;
    std::optional<bool> fellBack;  // none: failed
  } cases[] = {
      {true, true, {"voice"}, false},
      {false, true, {"voice", "stop", "plain"}, true},
      {false, false, {"voice", "stop", "plain", "stop"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    // The two callbacks only log and answer as scripted, so the order of calls is entirely the
    // function's own.
    auto result = startWithVoiceProcessingFallback(
        [&](bool voice) -> RoomResult<> {
          calls.push_back(voice ? "voice" : "plain");
          if (voice ? c.voiceWorks : c.plainWorks) return {};
          return otherFailure("synthetic");
        },
        [&] { calls.push_back("stop"); });
    // "stop" follows each failed attempt, the last one included, and does not appear after a
    // success.
    EXPECT_EQ(calls, c.calls);
    // The value tells whether the plain graph had to be used; after two failures there is only the
    // error, whose text is the general one and not the "synthetic" of the attempt.
    if (c.fellBack)
      EXPECT_EQ(result, *c.fellBack);
    else
      EXPECT_EQ(replyText(result.error()), graphStartFailure);
  }
}

}  // namespace
}  // namespace mirelo
