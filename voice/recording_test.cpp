// The recorders themselves, on a private sound server whose default source is the monitor of
// its null sink.
#include <gtest/gtest.h>

#include <string>

#include "core/process.h"
#include "tests/support/sound_server.h"
#include "voice/sidecar.h"
#include "voice/speech_in_fixture.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

class RecordingTest : public SpeechInTest {
 protected:
  // The sound server is a member, so it is already constructed when this runs, and pactl has a
  // server to set the default source on.
  void SetUp() override {
    SpeechInTest::SetUp();
    auto set = core::run_process(
        {.program = "/usr/bin/pactl", .args = {"set-default-source", "test_sink.monitor"}});
    ASSERT_TRUE(set && set->success());
  }

  // The length as soxi reports it, or -1 when soxi fails, which lies outside the tolerance of the
  // tests below and so fails them.
  static double seconds_of(const fs::path& file) {
    auto out = core::run_process({.program = "/usr/bin/soxi", .args = {"-D", file.string()}});
    return out && out->success() ? std::stod(out->out) : -1;
  }

  testsupport::SoundServer sound{env.root() / "sound"};
};

TEST_F(RecordingTest, RecRecordsTheSecondsAsked) {
  const fs::path file = env.tmp() / "rec.wav";
  ASSERT_TRUE(record(settings, 2, file));
  EXPECT_NEAR(seconds_of(file), 2.0, 0.25);
}

TEST_F(RecordingTest, FfmpegRecordsTheSecondsAskedWithoutRec) {
  // With ffmpeg linked in and no `rec` to be found, record() takes its second branch.
  only_test_tools();
  fs::create_symlink("/usr/bin/ffmpeg", env.bin() / "ffmpeg");
  const fs::path file = env.tmp() / "ffmpeg.wav";
  ASSERT_TRUE(record(settings, 2, file));
  EXPECT_NEAR(seconds_of(file), 2.0, 0.25);
}

// record() picks its tool by presence, not by success: once `rec` is found, its failure ends the
// attempt. The fake ffmpeg is there to be found and must stay uncalled.
TEST_F(RecordingTest, RecFailingOnAMissingSourceDoesNotTryFfmpeg) {
  only_test_tools();
  fs::create_symlink("/usr/bin/rec", env.bin() / "rec");
  testsupport::FakeTool ffmpeg(env.bin(), "ffmpeg");
  ::setenv("PULSE_SOURCE", "no_such_source", 1);
  const auto recorded = record(settings, 1, env.tmp() / "none.wav");
  ::unsetenv("PULSE_SOURCE");
  // A tool that fails gives the same error as having no tool at all.
  EXPECT_EQ(recorded.error(), kNoCaptureTool);
  EXPECT_TRUE(ffmpeg.calls().empty());
}

}  // namespace
}  // namespace voice
