// The room's bridge: a request's round trip through the helper double, and what the reader
// does with one status line (parse, enrich, cache, emit).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "situation_room/bridge.h"

namespace {

// The adjacent literals join into one line of JSON without a newline, so each break between them
// has to fall where nothing is missing, such as after a comma.
const std::string kStatusLine =
    R"({"event":"status","status":{"active":true,"floor":"dot","revision":12,"cooldownUntil":1767225600450,)"
    R"("amplitudes":{"you":0.1,"chair":0,"dot":0.4,"claude":0},"gates":{"chair":true,"dot":false,"claude":true},)"
    R"("joined":["claude","dot"],"ready":true,"supported":true,"muted":false,"error":null,"discovery":{)"
    R"("dot":{"installed":true,"running":true,"ready":true,"status":"ready","message":"","fix":null,"callLabel":"Voice"},)"
    R"("claude":{"installed":true,"running":true,"ready":true,"status":"ready","message":"","fix":null,"callLabel":"Voice"}}}})";

void BM_StatusLine(benchmark::State& state) {
  // The first argument is left empty because handle_line is fed directly here, with no request
  // made. The emit callback only hands the payload's address to DoNotOptimize, so the timing holds
  // no delivery cost.
  const auto bridge = situation_room::Bridge::create(
      {}, {.kokoro_ready = [] { return true; }, .emit = [](std::string_view, const core::Json& p) { benchmark::DoNotOptimize(&p); }});
  for (auto _ : state) bridge->handle_line(kStatusLine);
}
BENCHMARK(BM_StatusLine)->Unit(benchmark::kMicrosecond);

void BM_RequestRoundTrip(benchmark::State& state) {
  // The process id keeps two runs at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("tolvekos-bench-room-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto helper = folder / "Mirelo";
  std::filesystem::copy_file(TOLVEKOS_MIRELO_DOUBLE, helper, std::filesystem::copy_options::overwrite_existing);
  {
    // The inner block lets go of the bridge before remove_all deletes the folder its helper was
    // copied to.
    const auto bridge = situation_room::Bridge::create({.helper = helper}, {.kokoro_ready = [] { return true; }});
    for (auto _ : state) {
      auto reply = bridge->request({{"action", "status"}}, std::chrono::seconds(10));
      // A failed reply marks the benchmark as an error, so a fast failure is not reported as a
      // fast round trip.
      if (!reply) state.SkipWithError(reply.error().c_str());
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
