// What a screenshot costs: making a 1920×1080 capture ready for the model (decode, Lanczos
// down to 1440 wide, encode), reported per megapixel of the capture; and reading 1920×1080 of
// a private Xvfb's screen over X11.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "computer_use/screenshot.h"
#include "core/png.h"
#include "platform/desktop/x11_desktop.h"
#include "tests/support/xvfb.h"

namespace {

std::string desktop_like_png(std::uint32_t w, std::uint32_t h) {
  core::Image image{.width = w, .height = h, .channels = 3, .pixels = {}};
  image.pixels.reserve(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool text = (x / 3 + y / 5) % 7 == 0 && (y / 20) % 2 == 0;  // rows of dark strokes on light panels
      const auto panel = static_cast<std::uint8_t>(220 + 20 * std::sin(x / 300.0));
      image.pixels.insert(image.pixels.end(), {text ? std::uint8_t{30} : panel, text ? std::uint8_t{30} : panel,
                                               text ? std::uint8_t{40} : std::uint8_t{235}});
    }
  return core::png_encode(image).value();
}

void BM_ModelPicture1920x1080To1440(benchmark::State& state) {
  static const std::string png = desktop_like_png(1920, 1080);
  for (auto _ : state) {
    auto picture = computer_use::model_picture(png, 1440);
    auto encoded = core::png_encode(picture.value());
    benchmark::DoNotOptimize(encoded);
  }
  // Reported time divided by this is milliseconds per megapixel.
  state.counters["megapixels"] = 1920.0 * 1080 / 1e6;
}
BENCHMARK(BM_ModelPicture1920x1080To1440)->Unit(benchmark::kMillisecond);

void BM_X11Capture1920x1080(benchmark::State& state) {
  xvfbtest::Xvfb xvfb;
  if (xvfb.display().empty()) return state.SkipWithError("no Xvfb");
  platform::desktop::X11Desktop desktop(xvfb.display());
  for (auto _ : state) {
    auto png = desktop.capture_png({0, 0, 1920, 1080});
    if (!png) return state.SkipWithError(png.error().c_str());
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_X11Capture1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace
