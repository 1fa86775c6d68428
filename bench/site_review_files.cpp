// The review page's file round trips: a 10,000-site lineup read and written back, a date of
// 5,000 review items written and read, and a job poll that picks up 64 KiB of new output at the
// end of a 1 MB and of a 512 MB (sparse) output file. The poll must not grow with the file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "site_review/jobs.h"
#include "site_review/review.h"

namespace {

namespace fs = std::filesystem;
using namespace site_review::review;

// A private home for the whole run, removed at exit.
const fs::path& bench_home() {
  static const fs::path home = [] {
    std::string pattern = (fs::temp_directory_path() / "tolvekos-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("HOME", pattern.c_str(), 1);
    std::atexit([] { fs::remove_all(bench_home()); });
    return fs::path(pattern);
  }();
  return home;
}

std::string lineup_text(int sites) {
  core::Json list = core::Json::array();
  for (int i = 0; i < sites; ++i)
    list.push_back({{"id", fmt::format("site-{}", i)},
                    {"url", fmt::format("https://example-{}.test/", i)},
                    {"project", fmt::format("/home/me/sites/site-{}", i)},
                    {"status", "queued"}});
  return core::dump_pretty(list) + "\n";
}

void BM_Lineup10000ReadAndWrite(benchmark::State& state) {
  bench_home();
  const std::string text = lineup_text(10'000);
  auto first = sr_lineup_write(text, sr_lineup_mtime());
  if (!first) state.SkipWithError(first.error().c_str());
  for (auto _ : state) {
    auto read = sr_lineup_read();
    auto written = sr_lineup_write(text, read->at("mtime_ms").get<std::uint64_t>());
    benchmark::DoNotOptimize(written);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Lineup10000ReadAndWrite)->Unit(benchmark::kMillisecond);

void BM_Items5000WriteAndRead(benchmark::State& state) {
  bench_home();
  std::string items;
  for (int i = 0; i < 5'000; ++i)
    items += core::dump_compact(core::Json{{"id", fmt::format("item-{}", i)},
                                           {"note", "The hero image overlaps the navigation on phones."},
                                           {"capture", fmt::format("a{}.png", i)}}) +
             "\n";
  for (auto _ : state) {
    auto written = sr_items_write("2026-01-05", items);
    auto read = sr_items_read("2026-01-05");
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(read);
  }
  state.counters["bytes"] = static_cast<double>(items.size());
}
BENCHMARK(BM_Items5000WriteAndRead)->Unit(benchmark::kMillisecond);

// A poll at the offset where the last 64 KiB of complete lines begin.
void BM_PollLast64KiB(benchmark::State& state) {
  bench_home();
  const auto size = static_cast<off_t>(state.range(0));
  const std::string id = fmt::format("bench-{}", size);
  fs::path out = job_base(id).value();
  out += ".out";
  std::string tail;
  while (tail.size() < 64 * 1024) tail += R"({"type":"assistant","text":"Checking the footer contrast."})" "\n";
  tail.resize(64 * 1024);
  tail.back() = '\n';
  const off_t offset = size - static_cast<off_t>(tail.size());
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, offset) != 0 || ::pwrite(fd, tail.data(), tail.size(), offset) != static_cast<ssize_t>(tail.size()))
    state.SkipWithError("cannot make the output file");
  ::close(fd);
  for (auto _ : state) {
    auto poll = sr_job_poll(id, static_cast<std::uint64_t>(offset), std::nullopt);
    benchmark::DoNotOptimize(poll);
  }
  fs::remove(out);
}
BENCHMARK(BM_PollLast64KiB)->Arg(1 << 20)->Arg(512 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
