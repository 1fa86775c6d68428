#pragma once
// PNG pictures made on the spot, for tests and benchmarks of the capture check.

#include <png.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace site_review::testing {

// A w×h RGBA picture whose pixel (x, y) is `colour(x, y)` as 0xRRGGBBAA.
inline std::string make_png(std::uint32_t w, std::uint32_t h,
                            const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& colour) {
  std::vector<png_byte> pixels(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, y);
      png_byte* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<png_byte>(c >> 24);
      p[1] = static_cast<png_byte>(c >> 16);
      p[2] = static_cast<png_byte>(c >> 8);
      p[3] = static_cast<png_byte>(c);
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error("make_png: cannot size the picture");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error(std::string("make_png: ") + image.message);
  out.resize(size);
  return out;
}

inline std::string flat_png(std::uint32_t w, std::uint32_t h, std::uint32_t colour) {
  return make_png(w, h, [colour](std::uint32_t, std::uint32_t) { return colour; });
}

// Flat but for the bottom-right pixel.
inline std::string one_dot_png(std::uint32_t w, std::uint32_t h, std::uint32_t colour, std::uint32_t dot) {
  return make_png(w, h, [=](std::uint32_t x, std::uint32_t y) { return x == w - 1 && y == h - 1 ? dot : colour; });
}

}  // namespace site_review::testing
