#pragma once
// The room's transcript store: one compact JSON file per session in a private folder under
// HOME, written whole beside its target and renamed over it; the history lists them newest
// first. The session's content is the front end's; only the id and the size are checked.

#include <cstddef>
#include <filesystem>

#include "core/json.h"
#include "core/result.h"

namespace situation_room {

inline constexpr std::size_t kMaxTranscriptBytes = 8'000'000;  // of the compact JSON text
inline constexpr std::size_t kMaxSessionIdBytes = 100;
inline constexpr std::size_t kMaxHistorySessions = 100;

inline constexpr const char* kNoStoreLocation = "Could not locate this edition's room store.";
inline constexpr const char* kCannotCreateStore = "Could not create the Vuzevezor Aruz transcript store.";
inline constexpr const char* kCannotProtectStore = "Could not protect the Vuzevezor Aruz transcript store.";
inline constexpr const char* kSessionWithoutId = "The Vuzevezor Aruz session has no ID.";
inline constexpr const char* kInvalidSessionId = "Invalid Vuzevezor Aruz session ID.";
// The compact writer never fails on a value the strict reader produced; kept for the row.
inline constexpr const char* kCannotEncodeTranscript = "Could not encode the Vuzevezor Aruz transcript.";
inline constexpr const char* kTranscriptTooLarge = "The Vuzevezor Aruz transcript is too large to save.";
inline constexpr const char* kCannotSaveTranscript = "Could not save the Vuzevezor Aruz transcript.";
inline constexpr const char* kCannotReadHistory = "Could not read Vuzevezor Aruz history.";

// 1 to 100 bytes of ASCII letters, digits, '_' and '-': never a path separator or a dot.
bool valid_session_id(std::string_view id);

// $HOME/Library/Application Support/com.velmarix.tolvekos/vuzevezor-aruz, created when
// missing and set to 0700 on every call.
core::Result<std::filesystem::path> store_dir();

// situation_room_store: writes <id>.json (0600) through <id>.<n>.tmp; an earlier version of
// the session stays as it was when anything fails.
core::Result<bool> store_session(const core::Json& session);

// situation_room_history: every readable *.json that parses, sorted by a string `startedAt`
// descending (those without one last, listing order kept among equals), at most 100.
core::Result<core::Json> session_history();

}  // namespace situation_room
