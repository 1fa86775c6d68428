// The calendar helper's request reader and dispatch: any input gets one reply object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helpers/pendrel/memory_store.h"
#include "helpers/pendrel/pendrel.h"

// Runs the input as request text through execute twice, against one in-memory store with two
// calendars and one event: first with access authorized, then denied. Store and loop are shared,
// so whatever the first pass changes is still there for the second. A reply that is not a JSON
// object aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pendrel::MemoryStore store;
  store.calendar_list = {{"a/b", "B", "A", {0.1, 0.2, 0.3}, true}, {"a/c", "C", std::nullopt, {}, false}};
  store.event_list = {{"e", store.calendar_list[0], "T", core::TimePoint{}, core::TimePoint{std::chrono::hours(1)}}};
  pendrel::Loop loop;
  const pendrel::Options options{.permission_wait = std::chrono::milliseconds(0), .loop_slice = {}, .system_zone = "UTC"};
  for (auto access : {pendrel::Access::authorized, pendrel::Access::denied}) {
    store.status = access;
    const auto reply = pendrel::execute(text, store, loop, options);
    if (!reply.is_object()) std::abort();
    (void)core::dump_compact(reply);
  }
  return 0;
}
