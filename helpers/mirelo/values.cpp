/*
 * Looks seats up in the fixed tables by linear search, comparing names exactly, and answers an
 * unknown seat with an empty result or false.
 */
#include "helpers/mirelo/values.h"

namespace mirelo {

std::optional<std::size_t> seatIndex(std::string_view seat) {
  for (std::size_t i = 0; i < audioSeats.size(); ++i)
    if (audioSeats[i] == seat) return i;
  return std::nullopt;
}

std::span<const std::string_view> valuesOf(std::span<const SeatValues> table, std::string_view seat) {
  for (const auto& entry : table)
    if (entry.seat == seat) return entry.values;
  return {};
}

bool isGuestSeat(std::string_view seat) {
  for (const auto& entry : appBundles)
    if (entry.seat == seat) return true;
  return false;
}

}  // namespace mirelo
