#pragma once
// How the helper's operations fail. A RoomFailure carries a sentence for the user, shown as a
// reply's "error"; any other failure is shown as the one generic sentence below, and its own
// words go only to the log.

#include <expected>
#include <string>
#include <variant>

namespace mirelo {

struct RoomFailure {
  std::string message;
};

struct OtherFailure {
  std::string what;
};

using RoomError = std::variant<RoomFailure, OtherFailure>;

template <class T = void>
using RoomResult = std::expected<T, RoomError>;

inline constexpr const char* kAudioOperationFailed = "The audio operation failed; this seat remains gated.";

inline std::unexpected<RoomError> roomFailure(std::string message) {
  return std::unexpected<RoomError>(RoomFailure{std::move(message)});
}
inline std::unexpected<RoomError> otherFailure(std::string what) {
  return std::unexpected<RoomError>(OtherFailure{std::move(what)});
}

inline bool isRoomFailure(const RoomError& error) { return std::holds_alternative<RoomFailure>(error); }

// What a reply says: the RoomFailure's sentence, or the generic one.
inline std::string replyText(const RoomError& error) {
  if (const auto* room = std::get_if<RoomFailure>(&error)) return room->message;
  return kAudioOperationFailed;
}

// What the log says.
inline std::string logText(const RoomError& error) {
  if (const auto* room = std::get_if<RoomFailure>(&error)) return room->message;
  return std::get<OtherFailure>(error).what;
}

}  // namespace mirelo
