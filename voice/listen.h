#pragma once
// One-to-one voice input: the listening turn of a spoken conversation, the one-shot listen
// and the commands built on it, conversation mode, and the flags the front end sets and
// reads (wake word armed, listening, the last text heard). Nothing here listens on its own.
//
// Each flag has its own mutex, held for one read or write only, never while a child runs; a
// poisoned one makes the commands that take it fail with kPoisonedLock. Lock order:
// microphone_lock() before the mutex of conversation_active().
//
// Every listen holds a one-to-one lease from start to end, so the room cannot claim the
// microphone meanwhile; the listening turn's fallback holds two.
//
// The listening turn logs what the user said (up to 160 characters from the sidecar, all of
// it from the fallback), so the application log holds it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/poison_mutex.h"
#include "core/result.h"
#include "voice/settings.h"

namespace voice {

core::PoisonMutex<bool>& wake_armed();
core::PoisonMutex<bool>& listening();
core::PoisonMutex<std::string>& last_partial();

// Refused at once while the room holds the microphone; otherwise the sidecar's reply as JSON
// with "engine":"apple-speech", or without a sidecar the one-shot listen's outcome as
// {"ok":true,"text":...,"engine":"whisper"} or {"ok":false,"error":"no-stt","detail":...}.
// `max_seconds`: 10 when absent, else kept within 2..30; the fallback records at most 8.
core::Result<core::OrderedJson> listen_turn(const Settings& settings, std::optional<std::uint64_t> max_seconds);

// The longest one-shot listen: a longer one is cut to it, so no call holds the microphone and
// its lease for longer.
inline constexpr std::uint64_t kMaxListenSeconds = 120;

// Heard text: the sidecar's listen when it succeeds, else a recording of `seconds` (4 when
// absent, at most kMaxListenSeconds) in tolvekos-listen-<ms>.wav of the scratch folder,
// transcribed; the recording is removed after a transcript and kept after a failed
// transcription.
core::Result<std::string> listen_once(const Settings& settings, std::optional<std::uint64_t> seconds);

// listen_once, then {"ok":true,"text":...,"engine":<engine_status>,"at":<now, RFC 3339 UTC>}.
core::Result<core::OrderedJson> conversation_turn(const Settings& settings, std::optional<std::uint64_t> seconds);

// Conversation mode on (refused while the room holds the microphone), and the wake word armed.
core::Result<bool> start_conversation();
// Conversation mode off, then all speech stopped whatever that answers; the wake word stays armed.
core::Result<bool> end_conversation();

core::Result<bool> set_wake_armed(bool armed);
core::Result<bool> wake_is_armed();
// Refused while the room holds the microphone.
core::Result<bool> start_listening();
core::Result<bool> stop_listening();
core::Result<std::string> last_heard();

// Opens the system's microphone settings without waiting; true whether or not that starts.
bool request_mic(const Settings& settings);

}  // namespace voice
