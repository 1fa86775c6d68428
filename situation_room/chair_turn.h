#pragma once
// One spoken turn of the chair, or its closing recap, from the room transcript: the prompt of
// chair_prompt.h sent to the local model's chat endpoint with an output schema, and the
// model's answer checked before it is returned as the model wrote it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "situation_room/chair_prompt.h"

namespace situation_room {

inline constexpr std::size_t kMaxPersonaScalars = 24'000;
inline constexpr std::size_t kMaxMemoryItems = 40;
inline constexpr std::size_t kMaxLiveItems = 12;
inline constexpr std::size_t kMaxChairAnswerBytes = 4 * 1024 * 1024;

inline constexpr const char* kNoChairModel =
    "Choose an installed local Ollama brain in Settings before starting the Vuzevezor Aruz.";
inline constexpr const char* kChairCouldNotAnswer =
    "The local chair could not answer. Check Ollama in Settings; your room transcript is retained.";
inline constexpr const char* kChairUnreadableResponse = "The local chair returned an unreadable response.";
inline constexpr const char* kChairNoText = "The local chair returned no text.";
inline constexpr const char* kChairUnreadableTurn = "The local chair returned an unreadable turn. Please retry.";
inline constexpr const char* kChairNoSpokenTurn = "The local chair returned no spoken turn.";
inline constexpr const char* kRecapNotJson =
    "The chair recap was not valid JSON. Retry the recap; the transcript is retained.";
inline constexpr const char* kRecapIncomplete = "The chair recap was incomplete. Retry from the retained transcript.";
inline constexpr const char* kChairStopped = "The local chair stopped unexpectedly";

// What the chair asks of the local agent; tests put their own here.
struct ChairServices {
  std::function<core::Json()> persona;                    // the persona document, or null
  std::function<core::Result<core::Json>()> agent_status;  // its "ollama"."model" is the chair's
  std::string ollama_base = "http://127.0.0.1:11434";
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
};

// Members have initializers, so designated initializers may leave any out.
struct ChairRequest {
  core::Json transcript{};
  std::string mode{};
  std::string question{};
  bool recap = false;
  core::Json zun{};  // null when absent
};

// The string elements of an array, at most n, each cut to 600 scalars; nothing otherwise.
std::vector<std::string> chair_strings(const core::Json& value, std::size_t n);

// The chat request body, in its declared member order.
core::OrderedJson chair_request_body(const std::string& model, const std::string& system,
                                     const std::vector<ChatMessage>& transcript, bool recap);

// The model service's answer body: its message.content parsed and checked as a turn or a recap.
core::Result<core::Json> read_chair_answer(std::string_view body, bool recap);

// situation_room_chair: one call, on the calling thread, which it blocks for up to the time-out.
core::Result<core::Json> chair_turn(const ChairRequest& request, const ChairServices& services);

}  // namespace situation_room
