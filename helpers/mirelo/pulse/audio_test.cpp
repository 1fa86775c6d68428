// The room's audio on a real PulseAudio server started by the test: the graph, the BlackHole
// feed, guests' private gates, leftovers of helpers that died, and recognition in process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/pulse/audio.h"
#include "helpers/mirelo/pulse/devices.h"
#include "helpers/mirelo/pulse/platform.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/sound_server.h"

namespace mirelo::pulse {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// Plain substring search, so a match anywhere in the listing counts; an EXPECT_FALSE on it
// therefore covers the whole listing, not one row.
bool has(const std::string& listing, const std::string& text) { return listing.find(text) != std::string::npos; }

// Gives the tests a tone generator and a way to run outside programs; files are written under the
// isolated root, so names need to be unique only within one test.
class PulseAudioTest : public testsupport::IsolatedTest {
 protected:
  // A long tone file for players that stand in for apps.
  std::string tone(float level = 0.5f, float step = 0.0575f, const std::string& name = "tone.wav") {
    // `step` is the phase advance in radians per sample: 0.0575 * 48,000 / 2π is about 439 Hz, and
    // 0.0821 gives about 627 Hz. Two tones in one test need different names, or the second
    // overwrites the first.
    const std::string path = (env.root() / name).string();
    // 1,440,000 mono samples are 30 seconds, longer than any single 10-second wait in the tests
    // that play them.
    std::vector<float> samples(48'000 * 30);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = level * std::sin(static_cast<float>(i) * step);
    sim::writeRecording(path, 48'000, 1, samples);
    return path;
  }
  // Failure to launch throws, which fails the test at once rather than leaving later waits to time
  // out on a player that never ran.
  core::ChildProcess start(std::vector<std::string> args, const std::string& program = "/usr/bin/paplay") {
    auto child = core::ChildProcess::start({.program = program, .args = std::move(args)});
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }
};

// Runs the same checks with and without voice processing, each on a fresh engine from one
// AudioEngines: microphone blocks must arrive, the attached source must be heard on the sink, and
// stopping must leave no echo-cancel module. A last engine then loses its source while running.
TEST_F(PulseAudioTest, TheGraphRecordsTheDefaultSourceAndPlaysOnTheDefaultSink) {
  testsupport::SoundServer sound(env.root() / "sound", {.microphone = true});
  // The tap below waits for a sample above 0.1, which a muted source could not deliver.
  sound.mute_microphone(false);
  testsupport::SinkRecorder speakers(sound);
  auto connection = Connection::connect({.server = sound.address()});
  auto made = engines(connection);
  EXPECT_EQ(made->microphoneAccess(), MicrophoneAccess::granted);

  struct Case {
    bool echoCancelled;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echoCancelled ? "echo cancelled" : "plain");
    auto engine = made->make();
    if (c.echoCancelled) {
      ASSERT_TRUE(engine->enableVoiceProcessing());
      // The engine runs inside the test, so the owner written on the module is the test's own pid.
      EXPECT_TRUE(has(sound.pactl({"list", "short", "modules"}), "mirelo.owner=" + std::to_string(::getpid())));
    }
    const AudioFormat input = engine->inputFormat();
    EXPECT_GT(input.sampleRate, 0);
    // Atomic because the tap's callback runs on the mainloop's thread while the test thread polls
    // both values.
    std::atomic<int> blocks{0};
    std::atomic<bool> heard{false};
    // A constant 0.5 against the 0.3 asked for on the speakers leaves room for some loss of level
    // on the way.
    engine->attachSource(standardFormat(input.sampleRate, 1), [](std::span<float> out) {
      std::fill(out.begin(), out.end(), 0.5f);
    });
    engine->installMicTap(512, standardFormat(input.sampleRate, 1), [&](std::span<const float> samples) {
      EXPECT_EQ(samples.size(), 512u);
      ++blocks;
      for (const float x : samples)
        if (std::abs(x) > 0.1f) heard = true;
    });
    // Taken before start so that peak_since looks at this case's sound and not at what the
    // previous case played.
    const auto from = testsupport::SinkRecorder::Clock::now();
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->running());
    // More than 20 blocks means at least 21 * 512 = 10,752 frames, about 224 ms at 48 kHz, so a
    // single early block is not enough.
    EXPECT_TRUE(wait_until([&] { return blocks > 20 && heard; }, 10s)) << blocks;
    EXPECT_TRUE(speakers.wait_for_sound(10s, 0.3));
    EXPECT_GT(speakers.peak_since(from), 0.3);
    engine->stop();
    EXPECT_FALSE(engine->running());
    // Holds in both cases: the plain engine never asked for the module, and the echo-cancelled one
    // has to unload it on stop.
    EXPECT_FALSE(has(sound.pactl({"list", "short", "modules"}), "module-echo-cancel"));
  }

  // The source goes away under a running graph: the graph stops.
  auto engine = made->make();
  engine->attachSource(standardFormat(48'000, 1), [](std::span<float> out) { std::fill(out.begin(), out.end(), 0.0f); });
  engine->installMicTap(512, standardFormat(48'000, 1), [](std::span<const float>) {});
  ASSERT_TRUE(engine->start());
  // Unloading the module takes the microphone's source with it. The engine learns of this from the
  // server, hence the polling instead of an immediate check.
  sound.pactl({"unload-module", "module-sine-source"});
  EXPECT_TRUE(wait_until([&] { return !engine->running(); }, 10s));
}

// Nothing listens at this socket path. connect() still returns a usable object, so the missing
// server shows up as an access result and not as a null pointer or an exception.
TEST_F(PulseAudioTest, WithoutAServerNoMicrophoneCanBeAsked) {
  auto connection = Connection::connect({.server = "unix:" + (env.root() / "none").string()});
  EXPECT_EQ(engines(connection)->microphoneAccess(), MicrophoneAccess::noServer);
}

// Follows the chair's audio from the mixer through the feed to the sink's monitor, then suspends
// the sink to show that the sink, not a timer of the helper, decides when frames are taken.
TEST_F(PulseAudioTest, TheBlackHoleFeedRunsOnTheSinksClockAndStallsWithIt) {
  testsupport::SoundServer sound(env.root() / "sound", {.black_hole = true});
  // Recording the sink's monitor hears what an app using BlackHole as its microphone would get.
  testsupport::SinkRecorder guests(sound, std::string(testsupport::kBlackHoleSink) + ".monitor");
  auto devices = std::make_shared<PulseDevices>(Connection::connect({.server = sound.address()}));
  const auto blackHole = devices->blackHoleDevice();
  ASSERT_TRUE(blackHole);
  auto io = blackHoleIO(devices->connection());
  const auto description = io->streamFormat(*blackHole);
  ASSERT_TRUE(description);
  ASSERT_TRUE(blackHoleOutputFormat(*description));
  EXPECT_EQ(description->sampleRate, 48'000);

  auto mixer = std::make_shared<FloorMixer>();
  sim::Machine machine;  // only its clock, for the feed's "now"
  auto output = BlackHoleOutput::open(*blackHole, devices->defaultDevices(), mixer, io, systemClock());
  ASSERT_TRUE(output) << logText(output.error());
  // The floor goes to the chair at time 0 and the mixer is ticked on by the cooldown before audio
  // is fed.
  mixer->activate();
  mixer->setFloor("chair", 0);
  mixer->tick(kCooldownMs);
  std::atomic<bool> feeding{true};
  std::thread chair([&] {
    while (feeding) {
      // 480 samples at 48 kHz are 10 ms, matching the sleep below, so the chair delivers at
      // roughly real time. At half level 0.4 becomes 0.2, above the 0.15 waited for.
      mixer->receive(std::vector<float>(480, 0.4f), "chair", 48'000, systemClock()->epochMS());
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_TRUE(guests.wait_for_sound(10s, 0.15));  // the chair at half level
  // Has to be cleared before the join, since the thread's loop ends on nothing else.
  feeding = false;
  chair.join();

  const auto frames = [&] { return mixer->feedState().frames; };
  const std::uint64_t before = frames();
  std::this_thread::sleep_for(300ms);
  // 300 ms at 48 kHz would be 14,400 frames; asking for more than 4,800 tolerates a slow machine.
  // The chair is already silent here, so the feed has to keep running without new input.
  EXPECT_GT(frames(), before + 48'000 / 10);
  sound.pactl({"suspend-sink", testsupport::kBlackHoleSink, "1"});
  // Lets requests already under way finish before the count is taken; after that, 500 ms must not
  // add a single frame.
  std::this_thread::sleep_for(300ms);
  const std::uint64_t stalled = frames();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames(), stalled);
  (*output)->close();
  EXPECT_FALSE(mixer->feedState().running);
  // Asks the server rather than the mixer, and polls because its list may lag behind close().
  EXPECT_TRUE(wait_until([&] { return !has(sound.pactl({"list", "sink-inputs"}), "BlackHole feed"); }, 5s));
}

// Uses three players: one of the app's from the start, one of the app's that begins later, and one
// of an unrelated process. The first two must end up in the gate, the third must stay on the
// speakers, and closing must bring all three together again.
TEST_F(PulseAudioTest, AGuestsGateTakesOnlyItsStreamsAndGivesThemBack) {
  testsupport::SoundServer sound(env.root() / "sound");
  const std::string file = tone();
  // The app's second player plays another pitch: two copies of one tone could meet in
  // opposite phase on the gate and cancel out.
  const std::string later = tone(0.5f, 0.0821f, "later.wav");
  // The app: a shell whose player starts now, and a second one a moment after the gate.
  const auto script = env.root() / "app.sh";
  {
    std::ofstream out(script);
    // The closing `wait` keeps the shell alive while its players run. Without it they would be
    // handed to another parent and no longer count as descendants of app.pid().
    out << "/usr/bin/paplay " << file << " &\nsleep 1.5\n/usr/bin/paplay " << later << " &\nwait\n";
  }
  auto app = start({script.string()}, "/bin/sh");
  auto other = start({file});  // not the app's
  auto connection = Connection::connect({.server = sound.address()});
  auto gates = taps(connection);
  auto players = [&] {
    std::size_t n = 0;
    // Inputs without a client process have pid 0 and are left out of the count.
    for (const auto& input : connection->sinkInputs()) n += input.pid > 0;
    return n;
  };
  // Two are the app's first player and the unrelated one; the app's other player starts only after
  // the script's 1.5 seconds.
  ASSERT_TRUE(wait_until([&] { return players() == 2; }, 10s));
  const RunningApp guest{app.pid(), "com.example.chat"};
  const auto processes = gates->processes(guest);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_NE(processes[0].id, static_cast<ProcessID>(app.pid()));  // the player, the app's child

  std::atomic<int> loud{0};
  auto gate = gates->create({"dot", {{processes[0].id}, {"com.example.chat", "com.example.chat.helper"}, true}, guest},
                            [&](std::span<AudioBuffer> in, double rate) {
                              EXPECT_EQ(rate, 48'000);
                              EXPECT_EQ(in[0].channels, 2u);
                              const auto* samples = static_cast<const float*>(in[0].data);
                              // bytes / 4 is the number of 32-bit samples over both channels. The
                              // break makes `loud` count buffers, not samples, and 0.3 lies well
                              // under the tone's 0.5.
                              for (std::size_t i = 0; i < in[0].bytes / 4; ++i)
                                if (std::abs(samples[i]) > 0.3f) {
                                  ++loud;
                                  break;
                                }
                            });
  ASSERT_TRUE(gate) << logText(gate.error());
  EXPECT_EQ((*gate)->format().common, CommonFormat::float32);
  const std::string sinks = sound.pactl({"list", "sinks"});
  EXPECT_TRUE(has(sinks, "Vuzevezor Aruz dot private gate"));
  EXPECT_TRUE(has(sinks, "mirelo.owner = \"" + std::to_string(::getpid()) + "\""));
  EXPECT_TRUE(wait_until([&] { return loud > 10; }, 10s)) << sound.pactl({"list", "short", "sink-inputs"}) << sound.pactl({"list", "short", "sinks"}) << loud;
  // The later player joins the gate; the other app's stays where it played.
  EXPECT_TRUE(wait_until([&] { return (*gate)->attachedProcesses().size() == 2; }, 10s));
  const std::uint32_t speakers = sound.sink_index("test_sink");
  auto onSpeakers = [&] {
    std::vector<pid_t> pids;
    for (const auto& input : connection->sinkInputs())
      if (input.device == speakers) pids.push_back(input.pid);
    return pids;
  };
  // Comparing the whole list proves two things at once: the unrelated player was left alone, and
  // neither of the app's players is still audible on the speakers.
  EXPECT_EQ(onSpeakers(), std::vector<pid_t>{other.pid()});

  (*gate)->close();
  // The unrelated player plus the two given back; the 30-second tones keep them playing long
  // enough to be seen.
  EXPECT_TRUE(wait_until([&] { return onSpeakers().size() == 3; }, 10s));
  EXPECT_FALSE(has(sound.pactl({"list", "short", "modules"}), "vuzevezor-aruz"));
}

// Three null sinks cover the cases: an owner that is gone, an owner that runs, and no owner at
// all. Only the first may be unloaded.
TEST_F(PulseAudioTest, LeftoversOfHelpersThatAreGoneAreCleared) {
  testsupport::SoundServer sound(env.root() / "sound");
  // A helper that still runs: a process named Mirelo.
  const auto mirelo = env.root() / "Mirelo";
  // A process takes its name from its executable's file, so a copied sleep passes for a running
  // Mirelo.
  std::filesystem::copy_file("/bin/sleep", mirelo);
  auto alive = start({"30"}, mirelo.string());
  auto gone = start({"0"}, "/bin/sleep");
  // Read before wait(), which reaps the child; a child not yet reaped would still have its entry
  // in /proc.
  const pid_t dead = gone.pid();
  gone.wait();
  auto gate = [&](const std::string& name, pid_t owner) {
    sound.pactl({"load-module", "module-null-sink", "sink_name=" + name,
                 "sink_properties=\"device.description='gate' mirelo.owner=" + std::to_string(owner) + "\""});
  };
  gate("left_behind", dead);
  gate("still_served", alive.pid());
  auto connection = Connection::connect({.server = sound.address()});
  EXPECT_EQ(engines(connection)->clearLeftovers(), 1);
  const std::string modules = sound.pactl({"list", "short", "modules"});
  EXPECT_FALSE(has(modules, "left_behind"));
  EXPECT_TRUE(has(modules, "still_served"));
  EXPECT_TRUE(has(modules, "test_sink"));  // not ours at all
}

// The recorder on the cable's monitor must be reported with the id of the BlackHole device itself,
// the one on the microphone with a source id.
TEST_F(PulseAudioTest, AProcessesInputsAreTheSourcesItRecordsFrom) {
  testsupport::SoundServer sound(env.root() / "sound", {.microphone = true, .black_hole = true});
  auto devices = std::make_shared<PulseDevices>(Connection::connect({.server = sound.address()}));
  auto gates = taps(devices->connection());
  const std::string cable = std::string("--device=") + testsupport::kBlackHoleSink + ".monitor";
  auto fromCable = start({cable, "--raw", "/dev/null"}, "/usr/bin/parec");
  auto fromMic = start({"--device=test_mic", "--raw", "/dev/null"}, "/usr/bin/parec");
  // Source ids are the server's index plus one with kSourceBit set, so index 0 becomes 1 |
  // kSourceBit.
  const DeviceID mic = (sound.source_index("test_mic") + 1) | kSourceBit;
  EXPECT_TRUE(wait_until([&] {
    return gates->inputDevices(fromCable.pid()) == std::vector<DeviceID>{*devices->blackHoleDevice()} &&
           gates->inputDevices(fromMic.pid()) == std::vector<DeviceID>{mic};
  }, 10s));
  // This process is a client of the server but records nothing, so being connected alone must not
  // yield a device.
  EXPECT_EQ(gates->inputDevices(::getpid()), std::vector<DeviceID>{});
}

// The room in this process on the desktop's platform, the owner speaking espeak-ng's words into
// the default source: with the real model a line of "you", with none no line at all.
TEST_F(PulseAudioTest, TheOwnersSpeechBecomesALineOnlyWithTheModel) {
  struct Case {
    bool model;
  } cases[] = {{true}, {false}};
  const auto wav = env.root() / "speech.wav";
  auto spoken = core::run_process({.program = "/usr/bin/espeak-ng",
                                   .args = {"-v", "en-us", "-w", wav.string(), "two three four"},
                                   .timeout = 30s});
  ASSERT_TRUE(spoken && spoken->success());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model ? "the model" : "an empty model folder");
    testsupport::SoundServer sound(env.root() / ("sound-" + std::to_string(c.model)));
    sound.add_null_sink("voice", "Owner voice");
    // The null sink's monitor becomes the default source, so whatever paplay sends to "voice"
    // reaches the room as its microphone.
    sound.pactl({"set-default-source", "voice.monitor"});
    std::filesystem::create_directories(env.root() / "empty");
    Settings settings{.devices = {.server = sound.address()}};
    // Only the second case overrides the model path; the first keeps the default of Settings.
    if (!c.model) settings.recognizer.model = env.root() / "empty";
    std::mutex mutex;
    std::vector<core::Json> lines;
    auto output = std::make_shared<LineOutput>([&](std::string_view bytes) {
      // Lines may be written on another thread than the test's, so every access to `lines` takes
      // this mutex.
      std::lock_guard lock(mutex);
      lines.push_back(core::Json::parse(bytes));
      return true;
    });
    auto control = ControlQueue::threaded();
    auto room = Mirelo::create(desktopPlatform(settings), control, output);
    control->sync([&] { room->request({{"id", 1}, {"action", "start"}}); });
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !lines.empty();
    }));
    {
      std::lock_guard lock(mutex);
      // The first line has to be the answer to the start request; a refused start ends the test
      // here instead of in the long wait for speech.
      ASSERT_EQ(lines[0]["ok"], true) << lines[0];
    }
    std::this_thread::sleep_for(1500ms);  // the model loads
    auto played = core::run_process({.program = "/usr/bin/paplay",
                                     .args = {"--server", sound.address(), "--device=voice", wav.string()},
                                     .timeout = 30s});
    ASSERT_TRUE(played && played->success());
    auto line = [&]() -> std::optional<core::Json> {
      std::lock_guard lock(mutex);
      for (const auto& l : lines)
        if (l.value("event", "") == "line") return l["line"];
      return std::nullopt;
    };
    // The case without a model always waits its full limit, hence 5 seconds there and 20 where
    // recognition may need time.
    const bool heard = wait_until([&] { return line().has_value(); }, c.model ? 20s : 5s);
    EXPECT_EQ(heard, c.model);
    if (heard) {
      EXPECT_EQ((*line())["seat"], "you");
      EXPECT_FALSE((*line())["text"].get<std::string>().empty());
    }
    // The room is shut down on its control queue, so this has to come before the queue itself is
    // shut down.
    control->sync([&] { room->shutdown(); });
    control->shutdown();
  }
}

}  // namespace
}  // namespace mirelo::pulse
