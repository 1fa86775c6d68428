// The system voice on real parts: Debian's espeak-ng rendering, paplay playing into a private
// PulseAudio server's null sink, heard on the sink's monitor.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/kokoro_double.h"
#include "tests/support/sound_server.h"
#include "voice/commands.h"
#include "voice/kokoro.h"
#include "voice/pipeline.h"
#include "voice/system_voices.h"
#include "zun_core/folders.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Leaves the settings at their defaults, so the installed tools run; only the folders are the
// test's own.
class RealSpeechTest : public testsupport::IsolatedTest {
 protected:
  Settings settings;  // the real espeak-ng
};

TEST_F(RealSpeechTest, TheToolRendersAWaveWithSound) {
  const auto voice = say_voice(settings, "warm");
  ASSERT_TRUE(voice) << voice.error();
  const fs::path wav = env.tmp() / "rendered.wav";
  auto renderer = core::ChildProcess::start(settings.speech->render(*voice, "Hello there.", wav.string()));
  ASSERT_TRUE(renderer) << renderer.error();
  ASSERT_TRUE(renderer->wait().success());
  const std::string bytes = testsupport::slurp(wav);
  // 44 bytes of header and more than 500 samples of two bytes each, so a file with a header alone
  // does not pass.
  ASSERT_GT(bytes.size(), 44u + 1000u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  std::int16_t loudest = 0;
  // Samples are 16 bits, low byte first: E8 03 gives 0x03E8, or 1000. The casts to unsigned keep a
  // low byte above 7F from spreading its sign over the high byte.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                  (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    loudest = std::max<std::int16_t>(loudest, static_cast<std::int16_t>(sample < 0 ? -sample : sample));
  }
  // About three percent of the full range of 32767.
  EXPECT_GT(loudest, 1000) << "samples, not silence";
}

TEST_F(RealSpeechTest, SpeechReachesTheSinkAndEndsAtAStop) {
  testsupport::SoundServer sound(env.root() / "sound");
  testsupport::SinkRecorder heard(sound);
  core::Result<bool> spoken = core::fail("");
  std::thread speaker([&] {
    spoken = speak_system_voice(settings,
                                "This is a long sentence that goes on and on, so that it is still being spoken when "
                                "it is stopped.",
                                "warm");
  });
  // The stop has to meet an utterance that can already be heard; an earlier one would not show
  // that sound is cut off.
  ASSERT_TRUE(heard.wait_for_sound(15s)) << "nothing reached the sink";
  EXPECT_EQ(voice_stop_speaking().value(), true);
  speaker.join();
  EXPECT_EQ(spoken.value(), true) << "a stopped utterance is not a failed one";
  // Whatever the server had buffered plays out within a moment; after that only silence.
  const auto quiet_from = Clock::now() + 400ms;
  const auto until = Clock::now() + 15s;
  while (heard.blocks_since(quiet_from) < 10 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  // Without this check a monitor that delivered nothing would pass for silence.
  ASSERT_GE(heard.blocks_since(quiet_from), 10u) << "the monitor stopped delivering";
  EXPECT_LT(heard.peak_since(quiet_from), 0.01);
}

// espeak-ng itself exits 0 when no audio output opens; the player does not.
TEST_F(RealSpeechTest, WithoutASoundServerTheSystemVoiceFails) {
  ::setenv("PULSE_SERVER", ("unix:" + (env.root() / "no-server").string()).c_str(), 1);
  auto spoken = speak_system_voice(settings, "Hello there.", "warm");
  ::unsetenv("PULSE_SERVER");
  // A failed voice is a false value, not an error; errors are kept for speech that could not be
  // attempted.
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_FALSE(*spoken) << "the fallback failed too";
  const std::string log = testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
  EXPECT_NE(log.find("[voice] tts done ok=false"), std::string::npos) << log;
  // The folder carries the effective user id in its name. Whatever is still in it was not cleaned
  // up after the failed playback.
  for (const auto& entry : fs::directory_iterator(env.tmp() / ("tolvekos-" + std::to_string(::geteuid()))))
    ADD_FAILURE() << entry.path() << " was left behind";
}

TEST_F(RealSpeechTest, SpeakSystemVoiceSpeaksThroughTheSoundServer) {
  testsupport::SoundServer sound(env.root() / "sound");
  testsupport::SinkRecorder heard(sound);
  // Taken before speaking, so the peak below covers the whole utterance.
  const auto start = Clock::now();
  auto spoken = speak_system_voice(settings, "Hello.", "warm");
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(*spoken);
  // Sound can reach the monitor a little after the player has ended, so wait for it before
  // measuring.
  EXPECT_TRUE(heard.wait_for_sound(10s));
  EXPECT_GT(heard.peak_since(start), 0.05);
}

// Kokoro's files (here copies of a real three-second recording, made by the worker double)
// played by paplay into the sink: a stop silences the first at once, the rest are deleted
// unplayed.
TEST_F(RealSpeechTest, AStopSilencesThePlayerAndLaterFilesAreNeverPlayed) {
  // Rendered once here and handed to the worker double, which copies it for each piece. Its length
  // matters, as the time limit after the stop is compared with it.
  const fs::path recording = env.root() / "three-seconds.wav";
  auto renderer = core::ChildProcess::start(settings.speech->render(
      say_voice(settings, "warm").value(),
      "This recording lasts for about three seconds, which is long enough to stop it.", recording.string()));
  ASSERT_TRUE(renderer && renderer->wait().success());
  testsupport::install_kokoro_double(zun_core::voice_dir(), TOLVEKOS_KOKORO_WORKER_DOUBLE,
                                     {{"copy_wav", recording.string()}});

  testsupport::SoundServer sound(env.root() / "sound");
  testsupport::SinkRecorder heard(sound);
  auto shared = std::make_shared<const Settings>(settings);
  // The empty callback is allowed: this pipe announces no speaking event.
  auto pipe = TtsPipe::start(shared, {}, true, "af_heart", GEN.load(), Clock::now(), 1.0);
  for (const char* piece : {"First piece.", "Second piece.", "Third piece."}) pipe.push(piece);
  // Waits for sound, not for a started player, so that the stop cuts into the first file.
  ASSERT_TRUE(heard.wait_for_sound(20s)) << "the player reached no sink";
  const auto stopped = Clock::now();
  stop_all();
  const SpeechReport report = pipe.finish();
  // The recording lasts about three seconds, so finishing within two means it was cut short.
  EXPECT_LT(Clock::now() - stopped, 2s) << "the first file was not played out";
  // Allows for what the server had already buffered at the stop.
  const auto quiet_from = Clock::now() + 400ms;
  for (auto until = Clock::now() + 15s; heard.blocks_since(quiet_from) < 20 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(heard.peak_since(quiet_from), 0.01) << "sound after the stop";
  // The double copies its files quickly, so all three pieces were synthesized while the first one
  // played, and the stop takes none of the times back.
  EXPECT_EQ(report.synth_ms.size(), 3u);
  for (const auto& entry : fs::directory_iterator(env.tmp() / ("tolvekos-" + std::to_string(::geteuid()))))
    ADD_FAILURE() << entry.path() << " was left behind";
  // This fixture has no teardown for the shared worker, so the test ends it itself.
  kokoro_worker().lock_ignoring_poison()->reset();
}

}  // namespace
}  // namespace voice
