/*
 * Turns a base64 recording into plain text by running two programs in turn: ffmpeg makes note.wav
 * from note.webm, then a speech engine reads it and leaves note.txt. The steps pass their data
 * through fixed file names in one folder per call, so the names given to ffmpeg, built in
 * engine_run and read at the end must agree. engine() decides by name which engine to use, and
 * engine_run turns that name into a command line and a time limit.
 */
#include "site_review/transcribe.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "site_review/tool_run.h"

namespace site_review::capture {
namespace {

namespace fs = std::filesystem;
using core::fail;

constexpr std::size_t kMaxTranscriptBytes = 64 * 1024 * 1024;

// True when stat reaches the path, following links; the file itself is not opened.
bool metadata_readable(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Either program name counts as the same engine and gets the same arguments; whisper-cli wins when
// both are there.
std::optional<fs::path> whisper_cpp_program(const Settings& settings) {
  if (auto found = which(settings, "whisper-cli")) return found;
  return which(settings, "whisper-cpp");
}

// Removes the working folder, whatever happened in it.
struct RemoveAll {
  fs::path folder;
  ~RemoveAll() {
    std::error_code ec;
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(folder, ec);
  }
};

struct EngineRun {
  fs::path program;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout;
};

// Looks the program and model up again, since either may have gone while ffmpeg ran. A name other
// than the first two is run as whisper, so a new engine needs a branch here as well as in
// engine().
core::Result<EngineRun> engine_run(const Settings& settings, const std::string& name, const fs::path& folder) {
  const std::string wav = (folder / "note.wav").string();
  if (name == "whisper.cpp") {
    auto program = whisper_cpp_program(settings);
    if (!program) return fail(kWhisperMissing);
    auto model = model_file(settings);
    if (!model) return fail(kModelMissing);
    // -of takes the path without its extension: folder/note becomes folder/note.txt.
    return EngineRun{*program,
                     {"-m", model->string(), "-f", wav, "-nt", "-otxt", "-of", (folder / "note").string()},
                     settings.whisper_cpp_timeout};
  }
  if (name == "mlx_whisper") {
    auto program = which(settings, "mlx_whisper");
    if (!program) return fail(kWhisperMissing);
    return EngineRun{*program,
                     {wav, "--model", "mlx-community/whisper-base.en-mlx", "--output-format", "txt", "--output-dir",
                      folder.string(), "--output-name", "note"},
                     settings.whisper_timeout};
  }
  auto program = which(settings, "whisper");
  if (!program) return fail(kWhisperMissing);
  // No output name is passed: whisper names its file after the input, so note.wav gives note.txt.
  return EngineRun{*program,
                   {wav, "--model", "base.en", "--language", "en", "--fp16", "False", "--output_format", "txt",
                    "--output_dir", folder.string()},
                   settings.whisper_timeout};
}

}  // namespace

std::optional<fs::path> model_file(const Settings& settings) {
  fs::path own = home() / ".cache/whisper.cpp/ggml-base.en.bin";
  if (metadata_readable(own)) return own;
  for (const auto& shared : settings.shared_models)
    if (metadata_readable(shared)) return shared;
  return std::nullopt;
}

std::optional<std::string> engine(const Settings& settings) {
  // Every engine is fed the WAV that ffmpeg makes, so without ffmpeg none is usable.
  if (!which(settings, "ffmpeg")) return std::nullopt;
  // Without a model file whisper.cpp is passed over for the next engine. The other two are given a
  // model by name, so no file is looked for.
  if (whisper_cpp_program(settings) && model_file(settings)) return "whisper.cpp";
  if (which(settings, "mlx_whisper")) return "mlx_whisper";
  if (which(settings, "whisper")) return "whisper";
  return std::nullopt;
}

// One pass that copies each word when the space after it is met. In "  a\tb" the first word starts
// at 2 and is copied at the tab; the second starts at 4 and is copied after the loop.
std::string join_words(std::string_view text) {
  std::string out;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    // next_scalar moves i past the character, so its start is kept here; a word ends there, before
    // a space of several bytes.
    const std::size_t at = i;
    const bool space = core::is_white_space(core::next_scalar(text, i));
    if (space && in_word) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) {
    if (!out.empty()) out += ' ';
    out.append(text.substr(word_start));
  }
  return out;
}

core::Result<std::string> sr_transcribe(const Settings& settings, std::string_view b64) {
  auto name = engine(settings);
  if (!name) return fail(kNoWhisper);
  auto ffmpeg = which(settings, "ffmpeg");
  if (!ffmpeg) return fail(kNoFfmpeg);
  const std::string recording = TRY(decode_data(b64));
  // The size is checked after decoding, so the limit counts recording bytes, not base64 text:
  // 40,000,000 pass, 40,000,001 do not.
  if (recording.empty() || recording.size() > kMaxRecordingBytes) return fail(kNoAudio);

  // Our own folder, so calls with recordings of one size stay apart.
  const fs::path folder = TRY(detail::private_folder(fmt::format("qv-whisper-{}-{}-", ::getpid(), recording.size())));
  // Must stand right after the folder is made: each later return, those inside TRY included,
  // relies on it for the removal.
  RemoveAll remove{folder};
  const fs::path webm = folder / "note.webm";
  TRY(core::replace_file(webm, recording));

  // The log level leaves only errors in the error output, whose tail goes into the message below.
  auto converted = TRY(run(settings, ffmpeg->string(),
                           {"-y", "-loglevel", "error", "-i", webm.string(), "-ar", "16000", "-ac", "1",
                            (folder / "note.wav").string()},
                           settings.convert_timeout));
  if (!converted.succeeded) return fail(std::string(kUnreadableRecording) + converted.stderr_tail);

  const EngineRun engine_run_spec = TRY(engine_run(settings, *name, folder));
  auto heard = TRY(run(settings, engine_run_spec.program.string(), engine_run_spec.args, engine_run_spec.timeout));
  if (!heard.succeeded) return fail(std::string(kTranscriptionFailed) + heard.stderr_tail);

  auto transcript = core::read_file(folder / "note.txt", kMaxTranscriptBytes);
  // An engine that succeeds without leaving a readable UTF-8 transcript counts as having heard
  // nothing, not as a failure.
  if (!transcript || !core::is_valid_utf8(*transcript)) return std::string();
  return join_words(*transcript);
}

}  // namespace site_review::capture
