// JSON from the front end, the providers and the calendar helper through the calendar records'
// readers and the provider conversions: nothing may throw or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "quil_calendar/convert.h"
#include "quil_calendar/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = core::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  (void)quil_calendar::read_source(*value);
  (void)quil_calendar::read_event(*value);
  if (auto edit = quil_calendar::read_edit(*value)) {
    (void)quil_calendar::validate_edit(*edit);
    (void)core::dump_compact(quil_calendar::edit_to_json(*edit));
    (void)quil_calendar::graph_time(edit->start, edit->allDay);
  }
  for (const char* provider : {"google", "microsoft"}) {
    const quil_calendar::CalendarSource source{provider, "a@b.example", "id", "n", "", true};
    (void)core::dump_compact(core::OrderedJson(quil_calendar::normal_event(*value, source)));
    (void)core::dump_compact(core::OrderedJson(quil_calendar::provider_calendar(*value, provider, "a@b.example")));
  }
  return 0;
}
