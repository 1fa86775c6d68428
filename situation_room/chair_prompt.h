#pragma once
// The chair's prompt: the owner's persona, memory and live facts pass a line filter before
// they may enter it (the guests hear everything the chair says), a fixed room-safety
// paragraph follows, and the transcript becomes plain labelled user messages, never part of
// the system text. Pure functions of their inputs; pronoun_line reads the workspace pack.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace situation_room {

inline constexpr std::size_t kMaxTranscriptLines = 1000;
inline constexpr std::size_t kMaxLineScalars = 8000;
inline constexpr std::size_t kMaxSafeLineScalars = 600;
inline constexpr std::size_t kMaxPersonaLines = 120;
inline constexpr std::size_t kMaxMemoryInPrompt = 8;
inline constexpr std::size_t kMaxLiveInPrompt = 6;
inline constexpr std::size_t kMaxQuestionScalars = 3000;

inline constexpr const char* kTranscriptRequired = "A labeled Vuzevezor Aruz transcript is required.";
inline constexpr const char* kTranscriptTooLong = "The Vuzevezor Aruz transcript is too long.";
inline constexpr const char* kSeatMissing = "A transcript seat is missing.";
inline constexpr const char* kUnknownSeat = "Unknown transcript seat.";

struct ChatMessage {
  std::string role;
  std::string content;
};

// Members have initializers, so designated initializers may leave any out.
struct ChairContext {
  std::string name{};     // the agent's display name, as stored
  std::string persona{};  // the caller's persona text or the fallback persona
  std::vector<std::string> memory{};  // oldest first
  std::vector<std::string> live{};
  std::optional<std::string> pronoun{};
};

// Each line {seat, text} as a "user" message "[seat] text" (text cut to 8000 scalars), or
// the first failing line's error.
core::Result<std::vector<ChatMessage>> sanitized_transcript(const core::Json& transcript);

// "You are he/him." and so on for the pack's "/agent/pronoun" of exactly "he", "she" or
// "they"; nothing otherwise.
std::optional<std::string> pronoun_line();

// The built-in persona, with the persona document's string `style` lines and `rules`.
std::string fallback_persona(std::string_view name, const core::Json& persona);

// Lower-cased, with leading white space, '-' and '*' removed, the line opens with a
// prohibition ("never ", "don't ", "don’t ", "do not ", "no ").
bool is_prohibition(std::string_view text);

// The trimmed line when it may be spoken where guests hear it; nothing when it must be
// dropped. A best-effort blocklist of tool talk, actions, secrets and private mail.
std::optional<std::string> speech_safe(std::string_view text);

// The chair's system prompt for a turn (mode "chavruta" or any other) or a recap.
std::string chair_system(std::string_view mode, bool recap, std::string_view question, const ChairContext& context);

}  // namespace situation_room
