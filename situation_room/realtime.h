#pragma once
// The paid realtime voice seat: whether the user's OpenAI key is stored, and the exchange of
// the front end's SDP offer for the service's answer. The key never leaves this module's one
// request: it is sent only in that request's Authorization header, and never logged, returned
// or put into an error text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace situation_room {

inline constexpr std::string_view kRealtimeKey = "ai.chatgpt.apiKey";
inline constexpr std::string_view kRealtimeCallsPath = "/v1/realtime/calls";
inline constexpr std::size_t kMaxSdpBytes = 65'536;

inline constexpr const char* kPaidSeatUnconfirmed = "The Realtime seat requires explicit paid-seat confirmation.";
inline constexpr const char* kUnknownRealtimeModel = "Choose mini or flagship for the Realtime seat.";
inline constexpr const char* kInvalidOffer = "The Realtime voice offer was invalid.";
inline constexpr const char* kOfferNotReceiveOnly =
    "The Realtime seat must receive audio only; camera and microphone sharing are disabled.";
inline constexpr const char* kMissingRealtimeKey =
    "The Realtime seat needs an OpenAI key. Add it in AIs \u2192 ChatGPT \u2192 Add API key.";
inline constexpr const char* kRealtimeConnectionFailed =
    "The Realtime connection failed. Check your OpenAI API account and network, then rejoin.";
inline constexpr const char* kUnreadableAnswer = "The Realtime answer could not be read.";
inline constexpr const char* kInvalidAnswer = "The Realtime service returned an invalid voice answer.";
inline constexpr const char* kRealtimeTaskFailed = "The native Realtime connection task failed.";

// Members have initializers, so designated initializers may leave any out.
struct RealtimeSettings {
  std::string api_host = "https://api.openai.com";  // the path is fixed
  std::optional<std::string> ca_file{};             // tests trust their own CA
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds key_wait{std::chrono::seconds(10)};  // the keychain's answer
};

// The offer's checks, the first failing one deciding.
core::Status validate_offer(std::string_view sdp, std::string_view model, bool paid_confirmed);

// The session description for "mini" or "flagship".
core::Result<core::OrderedJson> realtime_session(std::string_view model);

// The multipart body of the two parts "sdp" and "session".
std::string realtime_body(std::string_view boundary, std::string_view sdp, std::string_view session);

// The answer body as the service's SDP text, or the unreadable or invalid-answer text.
core::Result<std::string> realtime_answer(std::string_view body);

// situation_room_realtime_presence: {keyPresent, supported}.
core::Result<core::OrderedJson> realtime_presence();

// situation_room_realtime_offer: {sdp}. Blocks for the keychain and the service.
core::Result<core::OrderedJson> realtime_offer(const std::string& sdp, const std::string& model, bool paid_confirmed,
                                               const RealtimeSettings& settings = {});

}  // namespace situation_room
