// The pixman scaling against a direct Lanczos 3 computed here in double precision.

#include "computer_use/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace computer_use {
namespace {

// Gives the kernel weight sinc(x) * sinc(x / 3), zero from distance 3 outwards. At x = 1.5 the two
// sines are -1 and 1, so the weight is -3 / 22.2, about -0.135: negative lobes are part of the
// filter.
double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would divide zero by zero at the centre, where the limit is 1.
  if (x < 1e-9) return 1;
  if (x >= 3) return 0;
  const double px = std::numbers::pi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// One axis: `n` samples of `line` (stride `step`) resampled to `m`.
std::vector<double> resample(const std::vector<double>& line, std::size_t m) {
  const std::size_t n = line.size();
  // When shrinking, the kernel is stretched by the scale: 300 samples to 240 give 1.25, so it
  // reaches 3.75 samples to each side. When enlarging it keeps its own width.
  const double scale = static_cast<double>(n) / m, widen = std::max(scale, 1.0);
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Lines up sample centres, not left edges: with scale 3, output 0 is centred on input 1, the
    // middle of inputs 0 to 2.
    const double centre = (i + 0.5) * scale - 0.5;
    double sum = 0, weights = 0;
    for (auto j = static_cast<long>(std::floor(centre - 3 * widen)); j <= static_cast<long>(std::ceil(centre + 3 * widen)); ++j) {
      const double w = lanczos3((j - centre) / widen);
      // Positions beyond either end reuse the edge sample, the same padding as the code under
      // test.
      sum += w * line[static_cast<std::size_t>(std::clamp<long>(j, 0, static_cast<long>(n) - 1))];
      weights += w;
    }
    // Dividing by the sum of the weights keeps a flat line at its own level.
    out[i] = sum / weights;
  }
  return out;
}

// Works row by row, then column by column, and rounds only at the end. A fourth channel is skipped
// by the stride. The clamp is needed because negative weights can overshoot 0 or 255.
core::Image direct(const core::Image& in, std::uint32_t w, std::uint32_t h) {
  core::Image out{.width = w, .height = h, .channels = 3, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (int c = 0; c < 3; ++c) {
    std::vector<std::vector<double>> rows(in.height);
    for (std::uint32_t y = 0; y < in.height; ++y) {
      std::vector<double> line(in.width);
      for (std::uint32_t x = 0; x < in.width; ++x) line[x] = in.pixels[(y * in.width + x) * in.channels + c];
      rows[y] = resample(line, w);
    }
    for (std::uint32_t x = 0; x < w; ++x) {
      std::vector<double> column(in.height);
      for (std::uint32_t y = 0; y < in.height; ++y) column[y] = rows[y][x];
      auto scaled = resample(column, h);
      for (std::uint32_t y = 0; y < h; ++y)
        out.pixels[(y * w + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(scaled[y]), 0L, 255L));
    }
  }
  return out;
}

core::Image smooth(std::uint32_t w, std::uint32_t h, int channels) {
  core::Image image{.width = w, .height = h, .channels = channels, .pixels = {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The waves stay within 28 to 228 and 38 to 218, and the ramp below 255, so no conversion to
      // a byte overflows.
      image.pixels.push_back(static_cast<std::uint8_t>(128 + 100 * std::sin(x / 9.0) * std::cos(y / 7.0)));
      image.pixels.push_back(static_cast<std::uint8_t>(x * 255 / w));
      image.pixels.push_back(static_cast<std::uint8_t>(128 + 90 * std::cos((x + y) / 13.0)));
      if (channels == 4) image.pixels.push_back(255);
    }
  return image;
}

TEST(Lanczos, MatchesADirectLanczos3WithinTwoLevels) {
  // The first size shrinks both axes by 1.25, the second by 3 and about 5.4, so uneven scaling is
  // covered too.
  for (auto [w, h] : {std::pair{240u, 150u}, std::pair{100u, 37u}}) {
    const auto in = smooth(300, 200, 3);
    auto ours = resize_lanczos3(in, w, h);
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_EQ(ours->channels, 3);
    const auto reference = direct(in, w, h);
    int worst = 0;
    for (std::size_t i = 0; i < reference.pixels.size(); ++i)
      worst = std::max(worst, std::abs(int(ours->pixels[i]) - int(reference.pixels[i])));
    EXPECT_LE(worst, 2) << w << "x" << h;
  }
}

TEST(Lanczos, AFlatPictureStaysFlatWithOrWithoutTransparency) {
  for (bool alpha : {false, true}) {
    core::Image in{.width = 333, .height = 77, .channels = 4, .pixels = {}, .has_alpha = alpha};
    for (std::size_t i = 0; i < std::size_t{in.width} * in.height; ++i)
      in.pixels.insert(in.pixels.end(), {200, 30, 90, static_cast<std::uint8_t>(alpha ? 128 : 255)});
    auto out = resize_lanczos3(in, 64, 15);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->channels, alpha ? 4 : 3);
    // Steps by the channels of the result, three or four. Colours may move one level through
    // rounding, but alpha must come back exactly.
    for (std::size_t i = 0; i < out->pixels.size(); i += out->channels) {
      ASSERT_NEAR(out->pixels[i], 200, 1) << i;
      ASSERT_NEAR(out->pixels[i + 1], 30, 1) << i;
      ASSERT_NEAR(out->pixels[i + 2], 90, 1) << i;
      if (alpha) {
        ASSERT_EQ(out->pixels[i + 3], 128) << i;
      }
    }
  }
}

}  // namespace
}  // namespace computer_use
