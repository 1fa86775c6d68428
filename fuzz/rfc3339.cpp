// RFC 3339 date-times and plain days from outside (commands, providers, the calendar helper).
// An accepted time written back in UTC must read as the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto t = core::parse_rfc3339(text)) {
    const auto again = core::parse_rfc3339(core::rfc3339_utc(*t));
    if (!again || *again != *t) std::abort();
  }
  if (const auto day = core::parse_day(text); day && !day->ok()) std::abort();
  return 0;
}
