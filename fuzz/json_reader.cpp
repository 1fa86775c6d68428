// The strict JSON reader takes outside text (settings files, command arguments, peers' lines).
// Whatever it accepts must write back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

template <class Parse>
static void round_trip(std::string_view text, Parse parse) {
  auto value = parse(text);
  if (!value) return;
  auto again = parse(core::dump_compact(*value));
  if (!again || *again != *value) std::abort();
  (void)core::dump_pretty(*value);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, [](std::string_view t) { return core::parse_strict(t); });
  round_trip(text, [](std::string_view t) { return core::parse_strict_ordered(t); });
  return 0;
}
