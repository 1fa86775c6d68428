#pragma once
// The helper's fixed tables: the seats of the room, the guest apps that sit in them and the
// labels of their voice controls, and the sentences several parts of the room share.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace mirelo {

// Every seat the mixer keeps a ring for, in this order.
inline constexpr std::array<std::string_view, 4> audioSeats = {"you", "chair", "dot", "claude"};
inline constexpr std::size_t kSeatCount = audioSeats.size();
inline constexpr std::size_t kYou = 0;

// The index of a seat in audioSeats.
std::optional<std::size_t> seatIndex(std::string_view seat);

// One entry of a table keyed by guest seat.
struct SeatValues {
  std::string_view seat;
  std::span<const std::string_view> values;
};

inline constexpr std::string_view kDotBundles[] = {"com.openai.codex", "com.openai.chat"};
inline constexpr std::string_view kClaudeBundles[] = {"com.anthropic.claudefordesktop"};
inline constexpr std::string_view kDotStartLabels[] = {"start voice chat", "start new voice chat"};
inline constexpr std::string_view kClaudeStartLabels[] = {"talk with claude"};
inline constexpr std::string_view kDotEndLabels[] = {"stop voice chat", "end voice chat", "end voice"};
inline constexpr std::string_view kClaudeEndLabels[] = {"end conversation"};

// A seat is a guest seat exactly when it is a key of appBundles.
inline constexpr SeatValues appBundles[] = {{"dot", kDotBundles}, {"claude", kClaudeBundles}};
inline constexpr SeatValues guestStartLabels[] = {{"dot", kDotStartLabels}, {"claude", kClaudeStartLabels}};
inline constexpr SeatValues guestEndLabels[] = {{"dot", kDotEndLabels}, {"claude", kClaudeEndLabels}};

inline constexpr std::string_view voiceControlRoles[] = {"AXButton", "AXCheckBox", "AXToggle"};
inline constexpr std::string_view voiceMenuRoles[] = {"AXMenuItem", "AXMenuItemRadio", "AXMenuItemCheckbox"};
inline constexpr int conversationDepthLimit = 40;
inline constexpr int newChatFallbackLimit = 2;

// The seat's values in a table; empty when the seat is not a key of it.
std::span<const std::string_view> valuesOf(std::span<const SeatValues> table, std::string_view seat);
bool isGuestSeat(std::string_view seat);
// Whether `value` is one of `list`, compared exactly.
inline bool isListed(std::span<const std::string_view> list, std::string_view value) {
  for (auto entry : list)
    if (entry == value) return true;
  return false;
}

inline constexpr const char* graphStartFailure =
    "The microphone audio graph could not start. Check that your Mac microphone and speakers are available, then "
    "try again.";
inline constexpr const char* guestInputFailure =
    "The app microphone reported by Core Audio is not BlackHole 2ch. Select BlackHole 2ch in the app and retry "
    "Call; this seat remains gated.";

}  // namespace mirelo
