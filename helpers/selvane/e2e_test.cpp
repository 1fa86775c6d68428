// The program with the sidecar beside it, as the build lays them out, hearing espeak-ng's
// speech on a private sound server; and a copy of the program alone, which answers as it did
// before there was a sidecar.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "helpers/selvane/sentence_fixture.h"
#include "tests/support/env.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "voice/sidecar.h"

namespace selvane {
namespace {

namespace fs = std::filesystem;
using core::Json;

class SidecarProgramTest : public testsupport::IsolatedTest {};

TEST_F(SidecarProgramTest, TheProgramHearsThroughTheSidecarBesideIt) {
  testsupport::SoundServer sound(env.root() / "sound");
  sound.pactl({"set-default-source", "test_sink.monitor"});
  const fs::path wav = render_sentence(env.root(), true);
  testsupport::Program program(env);

  const Json status = program.call("voice_engine_status");
  EXPECT_EQ(status["value"]["stt"], "apple-speech-sidecar") << status;
  EXPECT_EQ(status["value"]["detail"], "stt=apple-speech-sidecar tts=avspeech-say wake=fixture");

  const Json file = program.call("voice_transcribe_file", {{"path", wav.string()}});
  ASSERT_EQ(file["ok"], true) << file;
  EXPECT_TRUE(has_content_words(file["value"].get<std::string>())) << file;

  const auto turn = program.send("voice_listen_turn", {{"maxSeconds", 20}});
  ASSERT_TRUE(wait_for_recording(sound));
  play(wav);
  const Json heard = program.wait_reply(turn)["value"];
  EXPECT_EQ(heard["ok"], true) << heard;
  EXPECT_EQ(heard["engine"], "apple-speech");
  EXPECT_EQ(heard.size(), 3u) << heard;
  const std::string text = heard["text"];
  EXPECT_TRUE(has_content_words(text)) << heard;
  EXPECT_NE(program.log().find(" ok=true heard=" + core::quote_for_log(text) + " err=None\n"), std::string::npos)
      << program.log();

  // The one-shot listen reads the same reply for its text alone.
  ASSERT_TRUE(testsupport::wait_until([&] { return sound.pactl({"list", "short", "source-outputs"}).empty(); }));
  const auto once = program.send("voice_listen_once", {{"seconds", 20}});
  ASSERT_TRUE(wait_for_recording(sound));
  play(wav);
  const Json said = program.wait_reply(once);
  ASSERT_EQ(said["ok"], true) << said;
  EXPECT_TRUE(has_content_words(said["value"].get<std::string>())) << said;
  EXPECT_EQ(said["value"].get<std::string>().find('{'), std::string::npos) << said;
  EXPECT_EQ(program.call("voice_last_partial")["value"], said["value"]);

  // The system voices are the sidecar's list.
  const Json voices = program.call("zun_voice_status")["value"]["apple"];
  EXPECT_EQ(voices["unavailable"], false) << voices;
  EXPECT_EQ(voices["styles"].size(), 4u) << voices;
  EXPECT_EQ(program.finish().code, 0);
}

TEST_F(SidecarProgramTest, WithoutTheSidecarTheFallbacksAnswerAsBefore) {
  // A steady (muted) microphone, so sox's rec records its seconds at once.
  testsupport::SoundServer sound(env.root() / "sound", {.microphone = true});
  const fs::path wav = render_sentence(env.root(), false);
  testsupport::Program program(env, {.program = testsupport::program_copy(env.root() / "app").string()});

  EXPECT_EQ(program.call("voice_engine_status")["value"]["detail"], "stt=fixture tts=avspeech-say wake=fixture");
  EXPECT_EQ(program.call("voice_transcribe_file", {{"path", wav.string()}})["error"], voice::kNoSttEngine);
  EXPECT_EQ(program.call("voice_listen_turn", {{"maxSeconds", 2}})["value"],
            (Json{{"ok", false}, {"error", "no-stt"}, {"detail", voice::kNoSttEngine}}));
  EXPECT_EQ(program.call("voice_listen_once", {{"seconds", 1}})["error"], voice::kNoSttEngine);
  EXPECT_EQ(program.finish().code, 0);
}

}  // namespace
}  // namespace selvane
