#pragma once
// PNG pictures made on the spot, for tests and benchmarks of the capture check.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/png.h"

namespace site_review::testing {

// A w×h RGBA picture whose pixel (x, y) is `colour(x, y)` as 0xRRGGBBAA.
inline std::string make_png(std::uint32_t w, std::uint32_t h,
                            const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& colour) {
  core::Image image;
  image.width = w;
  image.height = h;
  image.channels = 4;
  image.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, y);
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(c >> (24 - 8 * k));
    }
  auto png = core::png_encode(image);
  if (!png) throw std::runtime_error("make_png: " + png.error());
  return *png;
}

inline std::string flat_png(std::uint32_t w, std::uint32_t h, std::uint32_t colour) {
  return make_png(w, h, [colour](std::uint32_t, std::uint32_t) { return colour; });
}

// Flat but for the bottom-right pixel.
inline std::string one_dot_png(std::uint32_t w, std::uint32_t h, std::uint32_t colour, std::uint32_t dot) {
  return make_png(w, h, [=](std::uint32_t x, std::uint32_t y) { return x == w - 1 && y == h - 1 ? dot : colour; });
}

}  // namespace site_review::testing
