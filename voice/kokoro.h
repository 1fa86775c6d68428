#pragma once
// The Kokoro voice worker: one Python process for the whole application, started on first
// use from the voice folder's venv/bin/python running our own script (written before every
// start), speaking JSON lines: a ready line, then one reply per request.
//
// Lock order: kokoro_worker() (the worker lock W) is held for a whole synthesis, its start
// and retry included, and by the voice repair for its whole run; the install state's and the
// failure record's locks (zun_core/voice_state.h) may be taken while it is held, never the
// other way. kokoro_ready() takes those two one after the other and never under W.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/poison_mutex.h"
#include "core/process.h"
#include "core/result.h"
#include "voice/settings.h"

namespace voice {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr const char* kRoomNeedsKokoro =
    "Repair the local Kokoro voice in Voice settings before starting the Vuzevezor Aruz.";
inline constexpr const char* kRoomSynthesisFailed =
    "Local voice synthesis failed. Repair Kokoro in Voice settings; the room will not use a compact fallback.";

// The worker script's text, as embedded at build time.
std::string_view kokoro_worker_script();

// W: the one running worker, if any. Whoever holds it may use, start, replace or remove it.
core::PoisonMutex<std::optional<core::ChildProcess>>& kokoro_worker();

// Raised once per kokoro_synth call (before W is taken), so concurrent calls never share a
// file name.
extern std::atomic<std::uint64_t> TMP_N;

struct Synthesis {
  std::filesystem::path wav;  // owned by the caller, who deletes it
  std::uint64_t ms = 0;       // as the worker reported it
};

// Renders `text` into <scratch>/tolvekos-tts-<pid>-<n>.wav with the voice as given (no alias
// mapping here). Blocks for the whole exchange under W; a failed exchange kills the worker
// and is tried once more with a new one. Waiting for the ready line or a reply is bounded by
// the settings; running out counts as an unreadable line.
core::Result<Synthesis> kokoro_synth(const Settings& settings, std::string_view text, std::string_view voice,
                                     double speed);

// The request line of one synthesis: id, out, speed, text, voice in that order.
std::string kokoro_request(const std::filesystem::path& out, double speed, std::string_view text,
                           std::string_view voice);

// The outcome of one reply line: the worker's milliseconds, or the failure text.
core::Result<std::uint64_t> read_kokoro_reply(std::string_view line);

// The voice folder has no problem.
bool kokoro_files_ok();

// Kokoro may be used now: the files are fine, tts is not "apple", no repair runs and no
// failure is recorded.
bool kokoro_ready();

// The style aliases "bright", "clear", "warm", "calm" to their Kokoro voices; anything else
// unchanged.
std::string_view kokoro_voice_for(std::string_view voice);

// The room's chair lines: Kokoro only, no fallback; refused while Kokoro is not ready.
core::Result<std::filesystem::path> situation_room_synthesize(const Settings& settings, std::string_view text);

}  // namespace voice
