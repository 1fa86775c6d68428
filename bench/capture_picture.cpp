// The check of a finished capture on the largest clean capture a page can give: 4000×6000, one
// flat colour, so every pixel is decoded and compared before the picture is refused.

#include <benchmark/benchmark.h>

#include <string>

#include "site_review/capture.h"
#include "site_review/png_fixture.h"

namespace {

void BM_FlatCapture4000x6000(benchmark::State& state) {
  static const std::string png = site_review::testing::flat_png(4000, 6000, 0xffffffff);
  for (auto _ : state) {
    bool usable = site_review::capture::usable_picture(png);
    benchmark::DoNotOptimize(usable);
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_FlatCapture4000x6000)->Unit(benchmark::kMillisecond);

}  // namespace
