// The calendar helper's series over one day: near their start, and 20 years on, which must
// cost no more. Each item is one kind of daily series begun on 2005-01-03 in Berlin.

#include <benchmark/benchmark.h>

#include <string>

#include "helpers/pendrel/item.h"

namespace {

std::string series(const std::string& rule) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:bench\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20050101T000000Z\r\n"
         "DTSTART;TZID=Europe/Berlin:20050103T090000\r\nDURATION:PT30M\r\nSUMMARY:Daily\r\nRRULE:" +
         rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

const char* const kRules[] = {"FREQ=DAILY", "FREQ=DAILY;COUNT=20000", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR",
                              "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,30;COUNT=200000",
                              "FREQ=MINUTELY;INTERVAL=7;COUNT=2000000"};

// state.range(0): the rule; state.range(1): years after the start.
void BM_OneDayOfASeries(benchmark::State& state) {
  const std::string text = series(kRules[state.range(0)]);
  const pendrel::Calendar calendar{"bench/series", "Series", "Bench", {}, true};
  const auto day = std::chrono::sys_days(std::chrono::year(2005 + static_cast<int>(state.range(1))) / 1 / 10);
  const pendrel::Range range{core::TimePoint(day), core::TimePoint(day + std::chrono::days(1))};
  std::size_t events = 0;
  for (auto _ : state) {
    const auto found = pendrel::read_item(text, calendar, range, "Europe/Paris");
    events = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.SetLabel(kRules[state.range(0)]);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_OneDayOfASeries)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 20}});

}  // namespace
