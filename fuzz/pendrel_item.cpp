// One iCalendar item of the calendar helper's store: read over a range and alone, its first
// event found again by its id, and that event edited.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helpers/pendrel/item.h"
#include "helpers/pendrel/pendrel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string zone = "Europe/Paris";
  const pendrel::Calendar calendar{"s/c", "C", "S", {}, true};
  const pendrel::Range range{*core::parse_rfc3339("2025-03-01T00:00:00Z"), *core::parse_rfc3339("2025-05-01T00:00:00Z")};
  // A small cap: the answer's cap works the same at any size, and 10,000 events per input
  // would leave little time for anything else.
  pendrel::Collector answer(64);
  pendrel::read_item(text, calendar, range, zone, answer);
  const auto events = answer.take();
  for (const auto& e : events) {
    if (!e.start || !e.end || *e.end < *e.start) std::abort();
    (void)core::dump_compact(pendrel::event_json(e, zone));
  }
  (void)pendrel::read_item(text, calendar, std::nullopt, zone);

  if (events.empty() || events.front().id.empty()) return 0;
  // Every id read names its event again.
  const auto id = pendrel::parse_event_id(events.front().id);
  if (!id || !pendrel::find_event(text, calendar, *id, zone)) std::abort();
  pendrel::Event edit = events.front();
  edit.title = "Moved";
  edit.all_day = false;
  edit.time_zone = "Europe/Berlin";
  edit.start = *edit.start + std::chrono::hours(1);
  edit.end = *edit.start + std::chrono::minutes(30);
  if (auto edited = pendrel::edit_item(text, calendar, *id, edit, zone))
    if (!pendrel::find_event(*edited, calendar, *id, zone)) std::abort();
  return 0;
}
