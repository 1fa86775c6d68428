// The audit reader's line filter on arbitrary bytes: it must answer, never crash, and keep only
// lines that are one object with exactly three members, "kind" and "outcome" among them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer_use/audit.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (computer_use::is_record_line(line)) {
    auto value = core::parse_strict(line);
    if (!value || !value->is_object() || value->size() != 3 || !value->contains("kind") || !value->contains("outcome"))
      __builtin_trap();
  }
  return 0;
}
