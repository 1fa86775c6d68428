// The sidecar program on a private sound server: espeak-ng's speech heard from the sink's
// monitor and read from its WAV, speech played and stopped, the voice list, and the refusals.

#include "helpers/selvane/selvane.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "core/scratch.h"
#include "core/text.h"
#include "helpers/selvane/sentence_fixture.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/sound_server.h"

namespace selvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using Clock = std::chrono::steady_clock;

// Runs the built program as a caller would. The limit of 100 s leaves room for the longest listen
// asked for here, 90 s. When the run itself cannot be made, the failure is recorded and the test
// goes on with an empty output.
core::ProcessOutput selvane(std::vector<std::string> args) {
  auto out = core::run_process({.program = SELVANE_BINARY, .args = std::move(args), .timeout = std::chrono::seconds(100)});
  if (!out) {
    ADD_FAILURE() << out.error();
    return {};
  }
  return std::move(*out);
}

// The one line a listen prints, as JSON.
Json reply_of(const std::string& out) {
  // The first newline must also be the last character, which rules out both a second line and an
  // unfinished one.
  EXPECT_TRUE(out.ends_with('\n') && out.find('\n') == out.size() - 1) << "one line: " << out;
  return Json::parse(out);
}

class SelvaneTest : public testsupport::IsolatedTest {};

// The monitor of the test sink is the default source, so whatever is played to the sink is what
// the program hears. The padded rendering keeps the sink playing after the last word, which lets
// the decoder notice the end of speech.
TEST_F(SelvaneTest, ListenHearsTheSentenceOnTheDefaultSourceAndEndsWithIt) {
  testsupport::SoundServer sound(env.root() / "sound");
  sound.pactl({"set-default-source", "test_sink.monitor"});
  const fs::path wav = render_sentence(env.root(), true);

  const auto started = Clock::now();
  // Listening has to run beside the playback, and playback waits until the recording is open, or
  // the first words would be lost. If the assertion below fails, the future's destructor still
  // waits for the program to finish.
  auto listening = std::async(std::launch::async, [] { return selvane({"listen", "90"}); });
  ASSERT_TRUE(wait_for_recording(sound));
  play(wav);
  const core::ProcessOutput out = listening.get();
  EXPECT_LT(Clock::now() - started, 60s) << "it ended with the speech, not when its time was up";
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  const Json reply = reply_of(out.out);
  EXPECT_EQ(reply["ok"], true);
  // Two members, ok and text: a reply that worked carries no error or detail.
  EXPECT_EQ(reply.size(), 2u) << reply;
  EXPECT_TRUE(has_content_words(reply["text"].get<std::string>())) << reply;
}

TEST_F(SelvaneTest, ListenWithNothingSaidHearsNothingInTheSecondsGiven) {
  testsupport::SoundServer sound(env.root() / "sound");
  sound.pactl({"set-default-source", "test_sink.monitor"});  // it delivers next to nothing
  const core::ProcessOutput out = selvane({"listen", "0"});   // one second, the least
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Running out of time without speech is a success with an empty text, not a failure.
  EXPECT_EQ(reply_of(out.out), (Json{{"ok", true}, {"text", ""}}));
}

TEST_F(SelvaneTest, ListenFailuresAreReplyObjectsWithTheCodesTheCallerKnows) {
  // No sound server.
  ::setenv("PULSE_SERVER", ("unix:" + (env.root() / "none").string()).c_str(), 1);
  // The socket path does not exist, so connecting fails at once and the 5 seconds of listening
  // never begin.
  const core::ProcessOutput out = selvane({"listen", "5"});
  EXPECT_EQ(out.exit_code, 1);
  const Json reply = reply_of(out.out);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["text"], "");
  EXPECT_EQ(reply["error"], "no-input-device");
  EXPECT_TRUE(reply["detail"].get<std::string>().starts_with("No sound server: ")) << reply;
  ::unsetenv("PULSE_SERVER");

  // No speech model: known before any device is opened.
  Settings settings;
  settings.recognizer.model = env.root() / "no-model";
  // The server is unreachable as well: if listen opened the microphone before loading the model,
  // the error would be "no-input-device" instead.
  settings.server = "unix:" + (env.root() / "none").string();
  // Called in-process because the program's main passes default settings, so no command line could
  // name another model folder.
  const Reply missing = listen(settings, 5);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(reply_of(missing.out),
            (Json{{"ok", false},
                  {"text", ""},
                  {"error", "speech-permission"},
                  {"detail", "Speech recognition is unavailable. The speech model is incomplete: " +
                                 (env.root() / "no-model/en-us/mdef").string() + " is missing."}}));
  // The comparison above is between parsed objects; this one looks at the raw text, where
  // {"ok":false, is exactly 12 characters.
  EXPECT_EQ(missing.out.substr(0, 12), R"({"ok":false,)") << "ok first, as the reply is read";
}

TEST_F(SelvaneTest, TranscribeReadsTheSentenceInAnyRateAndLayout) {
  const fs::path wav = render_sentence(env.root(), false);
  const fs::path wide = env.root() / "wide.wav";  // 48 kHz, stereo, float
  // For sox, the options before the output name set its sample format, and the words after it are
  // effects that change the rate and the channels.
  auto made = core::run_process({.program = "/usr/bin/sox",
                                 .args = {wav.string(), "-e", "floating-point", "-b", "32", wide.string(), "rate", "48000",
                                          "channels", "2"}});
  ASSERT_TRUE(made && made->success());
  for (const auto& file : {wav, wide}) {
    const core::ProcessOutput out = selvane({"transcribe", file.string()});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(out.out.ends_with('\n') && out.out.find('\n') == out.out.size() - 1) << out.out;
    EXPECT_TRUE(has_content_words(out.out)) << file << ": " << out.out;
  }
}

// A WAV header of 8 kHz 8-bit mono claiming `seconds` of audio, the rest of the file left sparse.
void sparse_wav(const fs::path& file, std::uint32_t seconds) {
  // One byte per sample at 8,000 samples a second: 3,601 seconds make 28,808,000 bytes, far below
  // the 256 MiB limit, so such a file can be refused for its length but not for its size.
  const std::uint32_t data = seconds * 8'000;
  // WAV numbers are little-endian, lowest byte first: 8,000 is 0x1F40 and becomes 40 1F 00 00.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36, plus the samples.
  std::string header = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16);
  // The lengths are given because these strings hold zero bytes, at which a plain literal would
  // end. The fields are PCM, one channel, 8,000 samples and 8,000 bytes a second, 1 byte per
  // frame, 8 bits per sample.
  header += std::string("\x01\x00\x01\x00", 4) + le32(8'000) + le32(8'000) + std::string("\x01\x00\x08\x00", 4);
  header += "data" + le32(data);
  testsupport::spill(file, header);
  // The header is 44 bytes; growing the file to its claimed length makes the rest read as zeros
  // without writing them.
  fs::resize_file(file, 44 + data);
}

TEST_F(SelvaneTest, TranscribeRefusesWhatItCannotReadInOneLine) {
  const fs::path root = env.root();
  fs::create_directories(root / "folder");
  // Nothing writes to this pipe, so an ordinary open for reading would block; the refusal has to
  // come from the file's type.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  testsupport::spill(root / "text.wav", "these are not sound samples");
  testsupport::spill(root / "huge.wav", "");
  // One byte over kLargestFile. The content is all zeros and no sound format, so the expected
  // reason also shows that the size is checked before the format.
  fs::resize_file(root / "huge.wav", (std::uintmax_t{256} << 20) + 1);
  sparse_wav(root / "long.wav", 3'601);
  sparse_wav(root / "short.wav", 1);  // silence: read, and nothing heard
  struct Case {
    fs::path file;
    std::string reason;
  };
  // The first name has a newline in it, the one case where the path itself could break the
  // one-line reason.
  const std::vector<Case> cases = {
      {root / "missing\nname.wav", "No such file or directory (os error 2)"},
      {root / "folder", "not a regular file"},
      {root / "fifo", "not a regular file"},
      {root / "text.wav", "Format not recognised."},
      {root / "huge.wav", "larger than 256 MiB"},
      {root / "long.wav", "longer than one hour"},
  };
  for (const auto& c : cases) {
    const core::ProcessOutput out = selvane({"transcribe", c.file.string()});
    EXPECT_EQ(out.exit_code, 1) << c.file;
    EXPECT_EQ(out.out, "") << c.file;
    // The whole text is compared, so an extra line from a library on standard error would fail the
    // case too.
    EXPECT_EQ(out.err, "Selvane: " + core::quote_for_log(c.file.string()) + ": " + c.reason + "\n");
  }
  const core::ProcessOutput silence = selvane({"transcribe", (root / "short.wav").string()});
  EXPECT_EQ(silence.exit_code, 0) << silence.err;
  // An empty transcript is still printed as a line, so the output is the newline alone.
  EXPECT_EQ(silence.out, "\n");
}

TEST_F(SelvaneTest, SpeakIsHeardAndAStopSilencesItAtOnce) {
  testsupport::SoundServer sound(env.root() / "sound");
  testsupport::SinkRecorder heard(sound);
  // The text starts with a dash on purpose: it must reach espeak-ng as words to say, not as an
  // option.
  const core::ProcessOutput said = selvane({"speak", "--voice", "calm", "-v is no option here."});
  EXPECT_EQ(said.exit_code, 0) << said.err;
  EXPECT_EQ(said.out + said.err, "");
  EXPECT_TRUE(heard.wait_for_sound(10s));
  // The first speech can still be on its way through the recorder; a stop sent on its sound
  // would reach the next run before it listens for stops.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        // Quiet counts only while the recorder is delivering: without the 6 blocks, a recorder
        // that had stalled would look like silence.
        const auto recent = Clock::now() - 1s;
        return heard.blocks_since(recent) >= 6 && heard.peak_since(recent) < 0.01;
      },
      20s));

  // Started without waiting, unlike the helper above, because the stop must arrive in the middle
  // of the speech.
  auto child = core::ChildProcess::start(
      {.program = SELVANE_BINARY,
       .args = {"speak", "--voice", "warm",
                "This sentence goes on for a good while, so that there is time to stop it before it ends, "
                "and then some more words follow, and more after them."}});
  ASSERT_TRUE(child);
  const auto from = Clock::now();
  // Sound from this run means the player is already going, so speak has long since blocked the
  // stop signals and is waiting for them beside its child.
  ASSERT_TRUE(testsupport::wait_until([&] { return heard.peak_since(from) > 0.05; }, 20s));
  core::signal_child(child->pid(), SIGTERM);
  // Sound already on its way gets 300 ms to drain. The moment is fixed before the wait, so a
  // program slow to end gets no extra allowance.
  const auto quiet_from = Clock::now() + 300ms;
  const core::ExitStatus status = child->wait();
  // speak answers a stop with 128 plus its number: 143 for SIGTERM.
  EXPECT_EQ(status.code, 128 + SIGTERM);
  // At least 10 blocks must have come in after the stop, or the low peak below would prove
  // nothing.
  ASSERT_TRUE(testsupport::wait_until([&] { return heard.blocks_since(quiet_from) >= 10; }, 15s));
  EXPECT_LT(heard.peak_since(quiet_from), 0.01) << "the player outlived the stop";

  const fs::path scratch = core::scratch_dir().value();
  // speak's WAV carries this prefix and its process id; it must be gone after the stopped run as
  // well as the finished one.
  for (const auto& entry : fs::directory_iterator(scratch))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tolvekos-selvane-")) << entry.path();
}

TEST_F(SelvaneTest, SpeakWithoutASoundServerFails) {
  ::setenv("PULSE_SERVER", ("unix:" + (env.root() / "none").string()).c_str(), 1);
  // Rendering needs no sound server, so the run gets as far as the player, and the message is that
  // of the second step.
  const core::ProcessOutput out = selvane({"speak", "--voice", "warm", "Hello."});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "Selvane: the sound server did not play the speech\n");
}

TEST_F(SelvaneTest, VoicesNameEspeaksUsVoiceForEveryStyle) {
  const core::ProcessOutput out = selvane({"voices"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const Json doc = Json::parse(out.out);
  // Checked on the raw text, because it is about order: the styles come first and follow kStyles,
  // with "warm" at the head.
  EXPECT_TRUE(out.out.starts_with(R"({"styles":{"warm":)")) << out.out;
  EXPECT_EQ(doc["naturalDownloaded"], false);
  EXPECT_EQ(doc["unavailable"], false);
  ASSERT_EQ(doc["styles"].size(), 4u) << doc;
  const std::string voice = doc["styles"]["warm"];
  EXPECT_TRUE(voice.starts_with("English")) << voice;
  // One voice is chosen per run and written under every style, so the names must be equal.
  for (const char* style : {"calm", "bright", "clear"}) EXPECT_EQ(doc["styles"][style], voice) << style;

  // Without the speech tool, neither voices nor speech.
  Settings settings;
  settings.espeak.tool = (env.root() / "no-espeak").string();
  // Both look for a voice first and stop there, so speak fails before it renders or plays
  // anything, and no sound server is needed.
  for (const Reply& reply : {voices(settings), speak(settings, "warm", "Hello.")}) {
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.out, "");
    EXPECT_TRUE(reply.err.starts_with("Selvane: espeak-ng cannot list its voices: ")) << reply.err;
  }
}

// These run in-process without the isolated fixture: each refused line returns before a device,
// file or child process is touched.
TEST(SelvaneArguments, OnlyTheFourCommandLinesAreServed) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"listen"},
      {"listen", "5", "6"},
      {"listen", "-1"},
      {"listen", "2.5"},
      {"listen", " 5"},
      {"transcribe"},
      {"speak", "warm", "hello"},
      {"speak", "--style", "warm", "hello"},
      {"voices", "all"},
      {"help"},
  };
  // The list covers wrong counts, a wrong flag with the right count ("--style") and seconds that
  // are not plain digits, among them " 5" with its leading space.
  for (const auto& args : refused) {
    const Reply reply = run(args, {});
    EXPECT_EQ(reply.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(reply.out, "");
    EXPECT_TRUE(reply.err.starts_with("Selvane: ") && reply.err.find("usage: Selvane listen SECONDS") != std::string::npos)
        << reply.err;
  }

  // Out of range is not an error: 0 is raised to 1 and 121 cut to 120. The 23-digit number does
  // not fit 64 bits and must still give 120. A sign or a unit makes the text no number at all.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> seconds = {
      {"0", 1}, {"1", 1}, {"12", 12}, {"120", 120}, {"121", 120}, {"99999999999999999999999", 120},
      {"", std::nullopt}, {"ten", std::nullopt}, {"+5", std::nullopt}, {"5s", std::nullopt},
  };
  for (const auto& [text, expected] : seconds) EXPECT_EQ(listen_seconds(text), expected) << text;
}

}  // namespace
}  // namespace selvane
