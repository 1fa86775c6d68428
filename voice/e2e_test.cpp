// Speaking and stopping through the real program: the system voice (espeak-ng, as no local
// voice is installed) into a private sound server, heard on its monitor.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"

namespace {

using namespace std::chrono_literals;
using core::Json;
using Clock = std::chrono::steady_clock;

class SpeechProgramTest : public testsupport::IsolatedTest {};

TEST_F(SpeechProgramTest, VoiceSpeakIsHeardAndVoiceStopSpeakingEndsIt) {
  // Must exist before the program starts, because the program picks up the server's address from
  // its environment.
  testsupport::SoundServer sound(env.root() / "sound");
  testsupport::SinkRecorder heard(sound);
  testsupport::Program program(env);  // inherits PULSE_SERVER
  // send returns an id without waiting for the reply, which leaves the test free to stop the
  // speech while it is running.
  const auto speaking = program.send(
      "voice_speak", {{"text", "This reply goes on for a good while, so that there is time to stop it before it "
                               "ends, and then some more words follow."},
                      {"voiceId", "warm"},
                      {"backend", "avspeech"},
                      {"apiKeyPresent", false}});
  // Stopping only after sound was heard proves that real playback was cut off, not a request that
  // had yet to start.
  ASSERT_TRUE(heard.wait_for_sound(20s)) << program.log();
  EXPECT_EQ(program.call("voice_stop_speaking")["value"], true);
  // Leaves 400 ms for audio already buffered to drain before silence is required.
  const auto quiet_from = Clock::now() + 400ms;
  EXPECT_EQ(program.wait_reply(speaking)["value"], true) << "a stopped reply is not a failed one";
  // Waits for ten recorded blocks after that point, so the peak is measured on actual recording;
  // 15 seconds is the upper bound.
  for (auto until = Clock::now() + 15s; heard.blocks_since(quiet_from) < 10 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(heard.peak_since(quiet_from), 0.01) << "still speaking after the stop";
  const std::string log = program.log();
  EXPECT_NE(log.find("[voice] tts start chars="), std::string::npos) << log;
  EXPECT_NE(log.find("[zun] voice=apple reason=python-missing\n"), std::string::npos) << log;
  // Nothing is speaking any more, and stopping still succeeds.
  EXPECT_EQ(program.call("voice_barge_in")["value"], true);
  EXPECT_EQ(program.finish().code, 0);
}

// With no sound server nothing is heard, and the caller is told so.
TEST_F(SpeechProgramTest, VoiceSpeakWithoutASoundServerFails) {
  // The path is inside the test's own directory and no server listens there.
  testsupport::Program program(env, {.env = {{"PULSE_SERVER", "unix:" + (env.root() / "no-server").string()}}});
  const Json reply = program.call("voice_speak", {{"text", "Hello there."}, {"voiceId", "warm"}, {"backend", "avspeech"}});
  EXPECT_EQ(reply["ok"], false) << reply;
  EXPECT_EQ(reply["error"], "Speech failed. Check Voice settings and repair the local voice.");
  EXPECT_NE(program.log().find("[voice] tts done ok=false"), std::string::npos) << program.log();
  // A failed reply does not end the program or change its exit code.
  EXPECT_EQ(program.finish().code, 0);
}

}  // namespace
