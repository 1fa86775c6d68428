#pragma once
// The default window icon, decoded from config/icons/32x32.png when the program is
// built (see cmake/Assets.cmake, tolvekos_embed_icon).

#include <cstddef>
#include <cstdint>
#include <span>

namespace config {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

inline constexpr std::uint32_t kIconSide = 32;
inline constexpr std::size_t kIconBytes = std::size_t{kIconSide} * kIconSide * 4;

// Defined by the generated icon source; a 32 by 32 image.
WindowIcon default_window_icon();

}  // namespace config
