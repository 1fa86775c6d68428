// One iCalendar item of the calendar helper's store, read over a range and alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helpers/pendrel/pendrel.h"
#include "helpers/pendrel/vdir_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pendrel::Calendar calendar{"s/c", "C", "S", {}, true};
  const pendrel::Range range{*core::parse_rfc3339("2025-03-01T00:00:00Z"), *core::parse_rfc3339("2025-05-01T00:00:00Z")};
  for (const auto& e : pendrel::read_item(text, calendar, range, "Europe/Paris")) {
    if (!e.start || !e.end) std::abort();
    (void)core::dump_compact(pendrel::event_json(e, "Europe/Paris"));
  }
  (void)pendrel::read_item(text, calendar, std::nullopt, "Europe/Paris");
  return 0;
}
