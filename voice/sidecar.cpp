/*
 * Runs the speech sidecar and the command-line tools that record and transcribe, each as a child
 * process, and turns their output into text or JSON. The sidecar is looked up first, its runs are
 * built by one helper that bounds their output, and a listening run's raw output then goes to one
 * of two readers, for plain text or for a reply object. Recording and whisper need no sidecar and
 * take the first tool found on PATH. Nothing is remembered between calls, so a tool installed
 * later is found by the next one.
 */
#include "voice/sidecar.h"

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/os_error.h"
#include "core/scratch.h"
#include "core/text.h"
#include "workspace/workspace.h"

namespace voice {
namespace fs = std::filesystem;

namespace {

// Decodes before trimming, so bytes that are not UTF-8 cannot break the result, and copies into a
// string of its own before the decoded temporary goes away.
std::string trimmed(std::string_view bytes) { return std::string(core::trim(core::decode_lossy(bytes))); }

// What follows the last line feed.
std::string_view last_line(std::string_view text) {
  // Text without a line feed is returned whole. Callers trim first, as a closing line feed would
  // leave nothing here.
  if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return text;
}

// A run stopped for writing too much ended as if killed, whatever it did after.
core::ExitStatus status_of(const core::ProcessOutput& out) {
  if (out.output_overflow) return {.code = std::nullopt, .signal = SIGKILL};
  return {.code = out.exit_code, .signal = out.signal};
}

// Every run here, bounded in what it may write.
core::ProcessRequest bounded(core::ProcessRequest request) {
  request.max_output = kMaxToolOutput;
  request.max_error = kMaxToolErrors;
  return request;
}

// The sidecar's listen and transcribe runs are told the agent's name; nothing else is added.
core::ProcessRequest sidecar_run(const fs::path& sidecar, std::vector<std::string> args, bool named) {
  core::ProcessRequest request = bounded({.program = sidecar.string(), .args = std::move(args)});
  if (named) request.env_changes.emplace_back("AGENT_DISPLAY_NAME", workspace::agent_name());
  return request;
}

}  // namespace

std::optional<fs::path> sidecar_path(const Settings& settings) {
  // An unset HOME ends the search at once, even for a sidecar beside the program; an unusable one
  // only skips the installed copy.
  if (std::getenv("HOME") == nullptr) return std::nullopt;
  std::error_code ec;
  // An empty or relative HOME would mean a path below the working folder: not looked at.
  if (auto home = core::usable_home()) {
    // The installed copy wins over the one beside the program. An error while looking counts as
    // not there, since the error_code overload does not throw.
    const fs::path installed = *home / "Library/Application Support/TolvekOS/bin/Selvane";
    if (fs::exists(installed, ec)) return installed;
  }
  const fs::path program = fs::read_symlink(settings.executable_link, ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  const fs::path beside = program.parent_path() / "Selvane";
  if (fs::exists(beside, ec)) return beside;
  return std::nullopt;
}

// The text is an argument of its own, so its spaces do not split it.
std::vector<std::string> sidecar_speak_args(std::string_view style, std::string_view text) {
  return {"speak", "--voice", std::string(style), std::string(text)};
}

// PATH is read on each call, and an unset one counts as empty.
std::optional<std::string> which(std::string_view program) {
  const char* path = std::getenv("PATH");
  auto found = core::find_program(program, path ? path : "");
  if (!found) return std::nullopt;
  return found->string();
}

// Fails only when the run itself does. A sidecar that exits with an error still gives a
// ListenOutput, and the two readers below judge its status.
core::Result<ListenOutput> sidecar_listen(const fs::path& sidecar, std::uint64_t seconds) {
  auto out = TRY(core::run_process(sidecar_run(sidecar, {"listen", std::to_string(seconds)}, true)));
  return ListenOutput{.status = status_of(out), .out = std::move(out.out), .err = std::move(out.err)};
}

// Nothing means the run failed or the sidecar said it did; an empty string means nothing was
// heard. Only the last line is tried as JSON, so "loading" followed by {"ok":true,"text":" hi "}
// gives "hi".
std::optional<std::string> read_listen_text(const ListenOutput& reply) {
  if (!reply.status.success()) return std::nullopt;
  std::string text = trimmed(reply.out);
  // A sidecar that answers with its reply object, as the listening turn reads it: what it heard
  // is the object's text, not the object.
  if (auto parsed = core::parse_strict(last_line(text)); parsed && parsed->is_object()) {
    const auto ok = parsed->find("ok");
    // An object without a boolean "ok" is no reply object, and the whole output is then returned
    // as plain text.
    if (ok != parsed->end() && ok->is_boolean()) {
      if (!ok->get<bool>()) return std::nullopt;
      const auto heard = parsed->find("text");
      return heard != parsed->end() && heard->is_string() ? std::string(core::trim(heard->get<std::string>())) : "";
    }
  }
  return text;
}

// Gives an object in every case. The exit status is not consulted when the last line is an object,
// so a sidecar that reports its own error and exits non-zero keeps its message; the status appears
// only in the error built at the end.
core::Json read_listen_json(const ListenOutput& reply) {
  const std::string text = trimmed(reply.out);
  if (auto parsed = core::parse_strict(last_line(text))) {
    // A null reply becomes an empty object; other values, such as a bare number, fall through to
    // the error.
    if (parsed->is_null()) return core::Json::object();
    if (parsed->is_object()) return std::move(*parsed);
  }
  const std::string err = core::decode_lossy(reply.err);
  return {{"ok", false},
          {"error", "sidecar"},
          {"detail",
           "Selvane exit " + core::some_or_none(reply.status.code) + ": " + std::string(core::cut_scalars(err, 300))}};
}

// Three outcomes: an error when the run fails, an empty optional when the sidecar exits non-zero,
// and otherwise its trimmed text, which may be empty.
core::Result<std::optional<std::string>> sidecar_transcribe(const fs::path& sidecar, const std::string& audio) {
  auto out = TRY(core::run_process(sidecar_run(sidecar, {"transcribe", audio}, true)));
  if (!out.success()) return std::optional<std::string>();
  return trimmed(out.out);
}

// The whole output has to be one JSON value here, with no log lines before it, unlike a listening
// reply.
std::optional<core::Json> sidecar_voices(const fs::path& sidecar) {
  auto out = core::run_process(sidecar_run(sidecar, {"voices"}, false));
  if (!out || !out->success()) return std::nullopt;
  auto parsed = core::parse_strict(out->out);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

core::Status record(const Settings& settings, std::uint64_t seconds, const fs::path& target) {
  const std::string s = std::to_string(seconds);
  // The tools are given by bare name, so PATH must be searched; their output is of no use, as the
  // audio goes to `target`.
  core::ProcessRequest request{.search_path = true, .discard_output = true};
  if (which("rec")) {
    request.program = "rec";
    request.args = {"-q", target.string(), "trim", "0", s};
  } else if (which("ffmpeg")) {
    request.program = "ffmpeg";
    // Without -y ffmpeg would not overwrite a `target` that already exists.
    request.args = {"-y"};
    request.args.insert(request.args.end(), settings.ffmpeg_input.begin(), settings.ffmpeg_input.end());
    // ffmpeg applies options to the file that follows them, so -t stands after the input and
    // limits what is written.
    request.args.insert(request.args.end(), {"-t", s, target.string()});
  } else {
    return core::fail(kNoCaptureTool);
  }
  auto out = core::run_process(request);
  if (!out || !out->success()) return core::fail(kNoCaptureTool);
  return {};
}

// whisper-cli is preferred. The two tools answer differently: whisper-cli prints the text, while
// whisper writes it to a file that has to be read back.
core::Result<std::string> whisper_transcribe(const std::string& audio) {
  auto tool = which("whisper-cli");
  if (!tool) tool = which("whisper");
  if (!tool) return core::fail(kNoSttEngine);

  // Tells the tools apart by the end of the path found: "/usr/bin/whisper-cli" does not match.
  if (tool->size() > 6 && tool->ends_with("whisper")) {
    const fs::path folder = TRY(core::scratch_dir()) / "tolvekos-whisper";
    (void)core::create_dirs(folder, 0700);
    auto out = TRY(core::run_process(bounded({.program = *tool,
                                              .args = {audio, "--model", "base.en", "--language", "en",
                                                       "--output_format", "txt", "--fp16", "False", "--verbose",
                                                       "False", "--output_dir", folder.string()}})));
    if (!out.success())
      return core::fail("whisper failed: " + std::string(core::last_scalars(core::decode_lossy(out.err), 200)));
    // whisper names its text after the audio file, so "/tmp/a.b.wav" is read back from "a.b.txt".
    // A path without a file name, or a stem that is not UTF-8, falls back to "audio".
    std::string stem = fs::path(audio).filename().empty() ? "" : fs::path(audio).stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "audio";
    auto text = core::read_file(folder / (stem + ".txt"), 64 * 1024 * 1024);
    if (!text) return core::fail(core::os_error_text(text.error().os_error));
    return trimmed(*text);
  }

  // -nt turns timestamps off, so what is printed is the text alone.
  auto out = TRY(core::run_process(bounded({.program = *tool, .args = {"-f", audio, "-nt"}})));
  if (!out.success()) return core::fail("whisper failed: " + core::decode_lossy(out.err));
  return trimmed(out.out);
}

}  // namespace voice
