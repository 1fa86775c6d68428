#pragma once
// The speech sidecar Selvane and the other outside voice tools: where each is found, the
// command line it is started with, and what is read back. Every child is started directly
// and waited for without a time-out: a listen or a recording lasts about as many seconds as
// it was given, a transcription as long as the tool needs. What they write is bounded
// (kMaxToolOutput, kMaxToolErrors).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "voice/settings.h"

namespace voice {

inline constexpr const char* kNoCaptureTool =
    "No mic capture tool \u2014 install sox (`rec`) or ffmpeg, or the Selvane sidecar";
inline constexpr const char* kNoSttEngine =
    "No STT engine \u2014 install whisper.cpp (whisper-cli) or the Selvane sidecar; fixtures remain the fallback";

// What is kept of a voice tool's output: past kMaxToolOutput on standard output the tool is
// stopped, which counts as a failed run; error output past kMaxToolErrors is dropped.
inline constexpr std::size_t kMaxToolOutput = std::size_t{16} << 20;
inline constexpr std::size_t kMaxToolErrors = std::size_t{1} << 20;

// The first that exists (links followed, any kind of file): with HOME unset none at all;
// $HOME/Library/Application Support/TolvekOS/bin/Selvane when HOME is usable
// (core::usable_home); Selvane in the folder of the running program. None when neither exists
// or the program's own path has no folder.
std::optional<std::filesystem::path> sidecar_path(const Settings& settings);

// The sidecar's arguments that speak `text` in a voice style.
std::vector<std::string> sidecar_speak_args(std::string_view style, std::string_view text);

// Where `program` is on PATH (core::find_program); nothing when it is not there.
std::optional<std::string> which(std::string_view program);

// A finished sidecar `listen`: how it ended and both its outputs, as bytes.
struct ListenOutput {
  core::ExitStatus status;
  std::string out;
  std::string err;
};

// `listen <seconds>` with AGENT_DISPLAY_NAME set; an error only when it could not run.
core::Result<ListenOutput> sidecar_listen(const std::filesystem::path& sidecar, std::uint64_t seconds);

// The one-shot reader: with exit status 0 the trimmed output; when its last line is the
// sidecar's reply object (a JSON object with a boolean "ok"), that object's trimmed "text", or
// nothing when "ok" is false. Any other status: nothing (the sidecar could not listen).
std::optional<std::string> read_listen_text(const ListenOutput& reply);

// The listening turn's reader, whatever the exit status: the last line of the trimmed output
// as JSON. An object is the reply and null an empty object; a line that is not JSON, or JSON
// of another kind, gives {"ok":false,"error":"sidecar","detail":"Selvane exit Some(1): <the
// first 300 characters of the error output>"} (None for a signal).
core::Json read_listen_json(const ListenOutput& reply);

// `transcribe <audio>` with AGENT_DISPLAY_NAME set: the trimmed output on exit status 0,
// nothing on any other ending (the caller falls back), an error when it could not run.
core::Result<std::optional<std::string>> sidecar_transcribe(const std::filesystem::path& sidecar,
                                                            const std::string& audio);

// `voices`: its whole output as one JSON document, or nothing when it cannot run, fails or
// prints something else.
std::optional<core::Json> sidecar_voices(const std::filesystem::path& sidecar);

// Records `seconds` of the default input into `target` with `rec` when `which` finds it
// (ffmpeg is then not tried, even when rec fails), else with ffmpeg; kNoCaptureTool when
// neither is found or the chosen one fails.
core::Status record(const Settings& settings, std::uint64_t seconds, const std::filesystem::path& target);

// Transcribes the audio file with whisper-cli, else the `whisper` tool; kNoSttEngine when
// neither is found, "whisper failed: " and the tool's error output when it fails. The
// `whisper` tool leaves its text file in tolvekos-whisper of the scratch folder, where it
// stays.
core::Result<std::string> whisper_transcribe(const std::string& audio);

}  // namespace voice
