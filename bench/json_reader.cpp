// The strict reader sits on every settings read and on every command's arguments.
#include <benchmark/benchmark.h>

#include "core/json.h"

namespace {

std::string settings_like(int members) {
  core::OrderedJson doc = core::OrderedJson::object();
  for (int i = 0; i < members; ++i) {
    doc["key" + std::to_string(i)] = {{"name", "value é " + std::to_string(i)}, {"n", i}, {"on", i % 2 == 0}};
  }
  return core::dump_compact(doc);
}

void BM_ParseStrict(benchmark::State& state) {
  const std::string text = settings_like(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::parse_strict(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrict)->Arg(8)->Arg(512);

void BM_ParseStrictOrdered(benchmark::State& state) {
  const std::string text = settings_like(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::parse_strict_ordered(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrictOrdered)->Arg(8)->Arg(512);

// The library's own reader, for comparison: what the duplicate check costs.
void BM_ParsePlain(benchmark::State& state) {
  const std::string text = settings_like(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePlain)->Arg(8)->Arg(512);

}  // namespace
