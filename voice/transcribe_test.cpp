/*
 * Runs the real transcription, scratch file and status functions against fake command-line tools
 * in the test's own folders. A fake plays back a set output and exit code and records its calls,
 * so a test sees both which engine answered and which was left alone. Fakes are reprogrammed
 * between calls, so the order of steps within a test matters.
 */
#include "voice/transcribe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/time.h"
#include "voice/sidecar.h"
#include "voice/speech_in_fixture.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using testsupport::ArgPath;
using testsupport::FakeTool;

class TranscribeTest : public SpeechInTest {
 protected:
  void SetUp() override {
    SpeechInTest::SetUp();
    // Tests such as NoToolAtAll hold only if a whisper installed on the machine is not found.
    only_test_tools();
  }
};

TEST_F(TranscribeTest, TheSidecarFirstThenWhisperCpp) {
  FakeTool cli(env.bin(), "whisper-cli");
  cli.prints("from whisper.cpp\n");
  EXPECT_EQ(transcribe_file(settings, "/a/b.wav"), "from whisper.cpp") << "no sidecar";

  sidecar().prints(" from the sidecar \n");
  EXPECT_EQ(transcribe_file(settings, "/a/b.wav"), "from the sidecar");
  sidecar().prints("");
  EXPECT_EQ(transcribe_file(settings, "/a/b.wav"), "") << "an empty transcript is still the sidecar's";
  // The one call is from before the sidecar existed; neither sidecar answer, the empty one
  // included, reached whisper-cli.
  EXPECT_EQ(cli.calls().size(), 1u);

  // A non-zero exit discards what was printed: "partial" is dropped and whisper-cli answers.
  sidecar().prints("partial").exits(2);
  EXPECT_EQ(transcribe_file(settings, "/a/b.wav"), "from whisper.cpp");
  EXPECT_EQ(cli.calls().back().argv, (std::vector<std::string>{"-f", "/a/b.wav", "-nt"}));
  EXPECT_EQ(sidecar().calls().back().argv, (std::vector<std::string>{"transcribe", "/a/b.wav"}));
}

TEST_F(TranscribeTest, ASidecarThatCannotStartIsTheAnswer) {
  FakeTool cli(env.bin(), "whisper-cli");
  sidecar();
  // Without the execute bit the sidecar is still found but cannot be started, which is a different
  // case from one that runs and fails.
  fs::permissions(sidecar_dir() / "Selvane", fs::perms::owner_read | fs::perms::owner_write);
  const auto got = transcribe_file(settings, "/a/b.wav");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("Permission denied"), std::string::npos) << got.error();
  EXPECT_TRUE(cli.calls().empty());
}

TEST_F(TranscribeTest, NoToolAtAll) {
  EXPECT_EQ(transcribe_file(settings, "/a/b.wav").error(), kNoSttEngine);
  EXPECT_EQ(transcribe_bytes(settings, {1, 2}).error(), kNoSttEngine);
}

TEST_F(TranscribeTest, APathThatLooksLikeAnOptionIsPassedAsAPath) {
  FakeTool whisper(env.bin(), "whisper");
  // Acts like whisper: takes the word after --output_dir as the folder and leaves the transcript
  // there in a file named after the audio, so -h.wav gives -h.txt.
  whisper.runs_shell(R"(for a; do [ -n "$next" ] && out=$a && next=; [ "$a" = --output_dir ] && next=1; done
                        printf 'said' > "$out/-h.txt")");
  EXPECT_EQ(transcribe_file(settings, "-h.wav"), "said");
  EXPECT_EQ(whisper.calls().at(0).argv.at(0), "./-h.wav");
}

TEST_F(TranscribeTest, BytesGoThroughAScratchFileKeptOnlyWhenTranscriptionFails) {
  FakeTool cli(env.bin(), "whisper-cli");
  // The scratch file is gone once transcribe_bytes succeeds, so the fake copies it while it still
  // exists.
  const fs::path seen = env.tmp() / "seen.wav";
  cli.prints("ok\n").copies_file(ArgPath::after("-f"), seen);
  EXPECT_EQ(transcribe_bytes(settings, {'R', 'I', 'F', 'F', 0, 255}), "ok");
  // The length of 6 is given because a plain C string would end at the zero byte after "RIFF".
  EXPECT_EQ(testsupport::slurp(seen), std::string("RIFF\0\xff", 6));
  const std::string first = cli.calls().at(0).argv.at(1);
  EXPECT_EQ(fs::path(first).parent_path(), scratch());
  EXPECT_TRUE(fs::path(first).filename().string().starts_with("tolvekos-bytes-")) << first;
  EXPECT_FALSE(fs::exists(first));

  EXPECT_EQ(transcribe_bytes(settings, {}), "ok");
  EXPECT_EQ(testsupport::slurp(seen), "") << "an empty array is an empty file";

  cli.exits(1).prints_to_stderr("bad audio");
  EXPECT_EQ(transcribe_bytes(settings, {1}).error(), "whisper failed: bad audio");
  // Argument 1 follows "-f", so it is the scratch path of the failed call.
  EXPECT_TRUE(fs::exists(cli.calls().back().argv.at(1)));
}

TEST_F(TranscribeTest, ScratchNamesInOneMillisecondStayApart) {
  std::vector<fs::path> made;
  // Calls this close together are likely to share a millisecond, which forces the "-<n>" names.
  for (int i = 0; i < 5; ++i) made.push_back(*new_scratch_file("tolvekos-bytes-", "x"));
  for (std::size_t i = 0; i < made.size(); ++i)
    for (std::size_t j = i + 1; j < made.size(); ++j) EXPECT_NE(made[i], made[j]);
  // A link planted under the coming names is not written through.
  const fs::path target = env.tmp() / "target";
  testsupport::spill(target, "mine");
  const auto now = core::unix_millis(core::system_clock().now());
  // Covers every stamp of the next five seconds, so the call below meets a link as long as it is
  // made within that time.
  for (auto ms = now; ms < now + 5000; ++ms)
    fs::create_symlink(target, scratch() / ("tolvekos-planted-" + std::to_string(ms) + ".wav"));
  const fs::path made_beside = *new_scratch_file("tolvekos-planted-", "new");
  // The unnumbered name is taken by a link, so the first free one has n = 1.
  EXPECT_TRUE(made_beside.stem().string().ends_with("-1")) << made_beside;
  EXPECT_EQ(testsupport::slurp(made_beside), "new");
  EXPECT_EQ(testsupport::slurp(target), "mine");
}

TEST_F(TranscribeTest, TheEngineReport) {
  struct Case {
    std::vector<const char*> tools;
    bool with_sidecar;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {{}, false, "stt=fixture tts=avspeech-say wake=fixture"},
      {{"whisper"}, false, "stt=whisper.cpp tts=avspeech-say wake=fixture"},
      {{"whisper-cli", "openWakeWord"}, false, "stt=whisper.cpp tts=avspeech-say wake=openWakeWord"},
      {{"whisper", "porcupine_demo_mic", "openWakeWord"}, true,
       "stt=apple-speech-sidecar tts=avspeech-say wake=porcupine"},
  };
  for (const auto& c : cases) {
    // Tools of an earlier row would otherwise still be found: the whisper of row two would spoil a
    // later row that expects none.
    for (const char* tool : {"whisper", "whisper-cli", "porcupine_demo_mic", "openWakeWord"}) fs::remove(env.bin() / tool);
    fs::remove_all(sidecar_dir());
    // The temporary object goes at once; the report needs only the tool file it leaves in the
    // folder.
    for (const char* tool : c.tools) FakeTool(env.bin(), tool);
    if (c.with_sidecar) {
      fs::create_directories(sidecar_dir());
      FakeTool(sidecar_dir(), "Selvane");
    }
    const core::OrderedJson report = engine_status(settings);
    EXPECT_EQ(report.at("detail"), c.detail);
    // These eight characters show that "stt" comes first in the printed text as well.
    EXPECT_EQ(report.dump().substr(0, 8), R"({"stt":")");
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"stt", "tts", "wake", "conversationReady", "detail"}));
    EXPECT_EQ(report.at("conversationReady"), true);
  }
}

TEST_F(TranscribeTest, TheSystemVoiceStatusIsTheSidecarsOrTheDefault) {
  const core::Json fallback = {{"styles", core::Json::object()}, {"naturalDownloaded", false}, {"unavailable", true}};
  EXPECT_EQ(system_voice_status(settings), fallback);
  // An array is passed on as it is: the document has to be JSON, not of a certain shape.
  sidecar().prints("[\"warm\", 2]");
  EXPECT_EQ(system_voice_status(settings), core::Json::parse(R"(["warm", 2])"));
  EXPECT_EQ(sidecar().calls().back().argv, std::vector<std::string>{"voices"});
  sidecar().prints("");
  EXPECT_EQ(system_voice_status(settings), fallback);
  // Valid JSON does not count when the sidecar exits with an error.
  sidecar().prints("{}").exits(1);
  EXPECT_EQ(system_voice_status(settings), fallback);
}

}  // namespace
}  // namespace voice
