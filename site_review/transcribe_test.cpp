/*
 * Runs whole transcriptions with a real ffmpeg and faked speech engines, and checks the choice of
 * engine, the exact command lines, the failure messages and the splitting into words. The fixture
 * makes one short recording and shares it between tests, while each test places its own engines
 * and model in an isolated home folder. A fake engine records its arguments and writes the
 * transcript where the real one would. Tests that run the tools also check that no working folder
 * is left behind.
 */
#include "site_review/transcribe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"

namespace site_review::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ArgPath;
using testsupport::FakeTool;
using testsupport::slurp;
using testsupport::spill;

// Reads up to four bytes, lowest first: 80 3E 00 00 gives 0x3E80, which is 16000. The step through
// unsigned char keeps a byte of 0x80 or more from being widened as a negative number. The caller
// makes sure the range lies inside the string.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

class Transcribe : public testsupport::IsolatedTest {
 protected:
  // Empties the extra search folders and shared models that Settings may list by default, so they
  // cannot bring in an engine or model the test did not place.
  Transcribe() {
    settings.path_before.clear();
    settings.path_after.clear();
    settings.shared_models.clear();
    fs::create_directories(tools);
  }

  // Half a second of a 440 Hz tone as Opus in WebM, made by the real ffmpeg.
  static const std::string& recording() {
    // Made at the first use and kept for the whole process. If making it throws, the static stays
    // unset and the next use tries again. The process number in the name keeps test programs
    // running side by side apart.
    static const std::string webm = [] {
      const fs::path file = fs::temp_directory_path() / ("tolvekos-note-" + std::to_string(::getpid()) + ".webm");
      auto out = core::run_process({.program = "/usr/bin/ffmpeg",
                                    .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=440:duration=0.5", "-c:a", "libopus", file.string()},
                                    .timeout = 30s});
      // The bytes are read and the file removed before the outcome is checked, so a failed run
      // leaves nothing behind either.
      std::string bytes = slurp(file);
      fs::remove(file);
      if (!out || !out->success() || bytes.empty()) throw std::runtime_error("ffmpeg could not make the recording");
      return bytes;
    }();
    return webm;
  }

  // The media type has a parameter of its own, so two semicolons come before the data.
  std::string data_url() const { return "data:audio/webm;codecs=opus;base64," + core::base64_encode(recording()); }

  // The path must match the first one model_file tries. The content is never parsed: the code only
  // asks whether the file exists, and the engine is a fake.
  fs::path add_model() const {
    const fs::path model = env.home() / ".cache/whisper.cpp/ggml-base.en.bin";
    fs::create_directories(model.parent_path());
    spill(model, "ggml");
    return model;
  }

  // Finds folders by the prefix sr_transcribe gives them. An empty list after a call shows that
  // its clean-up ran.
  std::vector<std::string> working_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(env.tmp()))
      if (entry.path().filename().string().starts_with("qv-whisper-")) found.push_back(entry.path().string());
    return found;
  }

  Settings settings;
  // Programs here are found even when PATH points elsewhere, which EngineChoice relies on.
  const fs::path tools = env.home() / ".local/bin";
};

TEST_F(Transcribe, EngineChoice) {
  ::setenv("PATH", env.bin().c_str(), 1);  // no /usr/bin: ffmpeg only where a case puts it
  // The first row has every engine and a model but no ffmpeg, and so expects none. The next two
  // differ only in the model, which moves the choice from mlx_whisper to whisper.cpp. Where
  // whisper-cli has neither a model nor another engine beside it, none is left.
  struct Case {
    std::vector<std::string> tools;
    bool model;
    std::optional<std::string> engine;
  } cases[] = {
      {{"whisper-cli", "mlx_whisper", "whisper"}, true, std::nullopt},
      {{"ffmpeg", "whisper-cli", "mlx_whisper"}, false, "mlx_whisper"},
      {{"ffmpeg", "whisper-cli", "mlx_whisper"}, true, "whisper.cpp"},
      {{"ffmpeg", "whisper-cpp"}, true, "whisper.cpp"},
      {{"ffmpeg", "whisper-cli"}, false, std::nullopt},
      {{"ffmpeg", "whisper"}, false, "whisper"},
      {{"ffmpeg"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tools and model from the case before would change the choice, so each case starts from empty
    // folders.
    fs::remove_all(tools);
    fs::remove_all(env.home() / ".cache");
    fs::create_directories(tools);
    // The object is dropped at once, but the program it placed stays for engine() to find.
    for (const auto& name : c.tools) FakeTool(tools, name);
    if (c.model) add_model();
    EXPECT_EQ(engine(settings), c.engine) << c.tools.size() << " tools, model " << c.model;
  }
  // A shared model stands in for the home folder's one.
  fs::remove_all(env.home() / ".cache");
  // The last case left ffmpeg in the folder, so an engine and a shared model are all that is still
  // needed.
  FakeTool(tools, "whisper-cpp");
  spill(env.tmp() / "shared.bin", "ggml");
  // The first entry does not exist and has to be passed over for the second.
  settings.shared_models = {env.root() / "missing.bin", env.tmp() / "shared.bin"};
  EXPECT_EQ(model_file(settings), env.tmp() / "shared.bin");
  EXPECT_EQ(engine(settings), "whisper.cpp");

  // engine() already answers none without ffmpeg, so the call fails with kNoWhisper and does not
  // get as far as kNoFfmpeg.
  fs::remove(tools / "ffmpeg");
  auto r = sr_transcribe(settings, data_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoWhisper);
}

TEST_F(Transcribe, FfmpegMakes16kMonoForWhisperCpp) {
  const fs::path model = add_model();
  FakeTool whisper(tools, "whisper-cli");
  // The fake copies the WAV out while it runs, because the working folder is gone once
  // sr_transcribe returns.
  whisper.copies_file(ArgPath::after("-f"), env.root() / "heard.wav")
      .writes_file(ArgPath::after("-of", ".txt"), "  Hello\n\n\tworld,  again \n   \n");
  auto text = sr_transcribe(settings, data_url());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello world, again");

  const std::string wav = slurp(env.root() / "heard.wav");
  // A plain WAV header is 44 bytes long, and the fields read below lie inside it.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(little_endian(wav, 22, 2), 1u);      // channels
  EXPECT_EQ(little_endian(wav, 24, 4), 16000u);  // sample rate

  ASSERT_EQ(whisper.calls().size(), 1u);
  const auto argv = whisper.calls()[0].argv;
  ASSERT_EQ(argv.size(), 8u);
  // The folder's random suffix cannot be known beforehand, so it is taken from the argument after
  // -f, and the full command line is then compared against it. The size check above keeps the
  // index in range.
  const fs::path folder = fs::path(argv[3]).parent_path();
  EXPECT_TRUE(folder.filename().string().starts_with(
      "qv-whisper-" + std::to_string(::getpid()) + "-" + std::to_string(recording().size()) + "-"))
      << folder;
  EXPECT_EQ(folder.parent_path(), env.tmp());
  EXPECT_EQ(argv, (std::vector<std::string>{"-m", model.string(), "-f", (folder / "note.wav").string(), "-nt", "-otxt",
                                            "-of", (folder / "note").string()}));
  EXPECT_EQ(working_folders(), std::vector<std::string>{});

  // Bare base64 gives the same.
  auto bare = sr_transcribe(settings, core::base64_encode(recording()));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, *text);
}

TEST_F(Transcribe, EachEngineWritesItsTranscriptItsOwnWay) {
  // The expected arguments are a function of the folder, since its name differs with each call.
  struct Case {
    std::string tool;
    ArgPath output;
    std::function<std::vector<std::string>(const fs::path& folder)> argv;
  } cases[] = {
      {"mlx_whisper", ArgPath::after("--output-dir", "/note.txt"),
       [](const fs::path& f) {
         return std::vector<std::string>{(f / "note.wav").string(), "--model", "mlx-community/whisper-base.en-mlx",
                                         "--output-format", "txt", "--output-dir", f.string(), "--output-name",
                                         "note"};
       }},
      {"whisper", ArgPath::after("--output_dir", "/note.txt"),
       [](const fs::path& f) {
         return std::vector<std::string>{(f / "note.wav").string(), "--model", "base.en", "--language", "en", "--fp16",
                                         "False", "--output_format", "txt", "--output_dir", f.string()};
       }},
  };
  for (const auto& c : cases) {
    // mlx_whisper is preferred to whisper, so left in place it would be chosen again in the second
    // round.
    fs::remove_all(tools);
    fs::create_directories(tools);
    FakeTool engine_tool(tools, c.tool);
    engine_tool.writes_file(c.output, "heard by " + c.tool + "\n");
    auto text = sr_transcribe(settings, data_url());
    ASSERT_TRUE(text) << c.tool << ": " << text.error();
    EXPECT_EQ(*text, "heard by " + c.tool);
    ASSERT_EQ(engine_tool.calls().size(), 1u);
    const auto argv = engine_tool.calls()[0].argv;
    // Both engines take the WAV as their first argument, so its parent is the working folder.
    EXPECT_EQ(argv, c.argv(fs::path(argv[0]).parent_path())) << c.tool;
  }
  EXPECT_EQ(working_folders(), std::vector<std::string>{});
}

TEST_F(Transcribe, FailuresLeaveNoWorkingFolder) {
  // With a model and whisper-cli in place the engine is whisper.cpp, so it is whisper_cpp_timeout
  // that stops the hanging case.
  add_model();
  FakeTool whisper(tools, "whisper-cli");
  settings.convert_timeout = 5s;
  settings.whisper_cpp_timeout = 300ms;
  struct Case {
    std::string name;
    std::string b64;
    std::function<void()> arrange;
    std::string error;  // the whole text, or its beginning when it ends in "…"
  } cases[] = {
      {"empty", "data:audio/webm;base64,", [] {}, kNoAudio},
      {"too long", core::base64_encode(std::string(kMaxRecordingBytes + 1, 'a')), [] {}, kNoAudio},
      {"bad base64", "data:audio/webm;base64,a=b=", [] {}, "…"},
      {"not audio", core::base64_encode("this is not a recording"), [] {}, std::string(kUnreadableRecording) + "…"},
      {"engine fails", data_url(), [&] { whisper.prints_to_stderr("model fell over\n").exits(1); },
       std::string(kTranscriptionFailed) + "model fell over\n"},
      {"engine hangs", data_url(), [&] { whisper.prints_to_stderr("").sleeps(60s); }, kTranscriptionFailed},
      {"no transcript", data_url(), [] {}, ""},
  };
  for (const auto& c : cases) {
    // All cases share one fake, so it is reset before each: the exit code 1 of "engine fails"
    // would otherwise carry over into the cases after it.
    whisper.exits(0).sleeps(0ms).prints_to_stderr("");
    c.arrange();
    auto text = sr_transcribe(settings, c.b64);
    // An empty error means the call must succeed with an empty transcript.
    if (c.error.empty()) {
      ASSERT_TRUE(text) << c.name << ": " << text.error();
      EXPECT_EQ(*text, "") << c.name;
    } else if (c.error.ends_with("…")) {
      ASSERT_FALSE(text) << c.name;
      // Cuts the three UTF-8 bytes of "…" off the end. For "bad base64" nothing remains, so any
      // error that is not empty will do; for "not audio" some text of ffmpeg's own must follow the
      // fixed part.
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(text.error().starts_with(start) && text.error().size() > start.size()) << c.name << ": " << text.error();
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error(), c.error) << c.name;
    }
    EXPECT_EQ(working_folders(), std::vector<std::string>{}) << c.name;
  }

  // A conversion that hangs is killed at its limit.
  FakeTool ffmpeg(tools, "ffmpeg");
  // This fake is found ahead of the real ffmpeg used so far.
  ffmpeg.prints_to_stderr("stuck\n").sleeps(60s);
  settings.convert_timeout = 300ms;
  auto text = sr_transcribe(settings, data_url());
  ASSERT_FALSE(text);
  // The message ends without "stuck": a run stopped at its limit adds no error output to it.
  EXPECT_EQ(text.error(), kUnreadableRecording);
  EXPECT_EQ(working_folders(), std::vector<std::string>{});
}

TEST(TranscribeWords, JoinedBySingleSpaces) {
  EXPECT_EQ(join_words("  a\tb\n\nc  "), "a b c");
  // The three spaces are a no-break, an em and an ideographic one, each more than one byte long.
  // The one at the end must not leave a trailing space.
  EXPECT_EQ(join_words("x\u00a0y\u2003z\u3000"), "x y z");
  EXPECT_EQ(join_words(" \n "), "");
  // Characters of several bytes that are not spaces come through whole.
  EXPECT_EQ(join_words("é…"), "é…");
}

}  // namespace
}  // namespace site_review::capture
