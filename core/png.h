#pragma once
// PNG in memory through libpng's simplified API: decoding to 8-bit RGBA and encoding 8-bit RGB
// or RGBA. Inputs come from outside (captured pictures): every failure is an error, never a
// crash, and pictures larger than kMaxPngPixels are refused before their pixels are allocated.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {

inline constexpr std::size_t kMaxPngPixels = std::size_t{1} << 26;  // 8192 x 8192

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;                 // 3 (RGB) or 4 (RGBA, straight alpha)
  std::vector<std::uint8_t> pixels;  // rows top to bottom, width * channels bytes each
  bool has_alpha = false;            // the PNG carried transparency (decoding only)
};

// Any PNG (palette, grey, 16-bit, interlaced) as 8-bit RGBA.
Result<Image> png_decode(std::string_view bytes);
// The picture as a PNG of its own channel count.
Result<std::string> png_encode(const Image& image);

// Fills row `y` (width × channels bytes) of a picture being encoded; false stops the encoding.
using PngRowSource = std::function<bool(std::uint32_t y, std::uint8_t* pixels)>;
// A PNG of 8-bit RGB or RGBA written one row at a time, so only one row of pixels is ever held
// beside the PNG's own bytes. At most kMaxPngPixels, as the decoder; "PNG encoding stopped"
// when `row` answers false.
Result<std::string> png_encode_rows(std::uint32_t width, std::uint32_t height, int channels, const PngRowSource& row);

}  // namespace core
