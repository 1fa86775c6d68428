// Saved files arrive as base64 from the page. The decoder accepts exactly one text per byte
// string: whatever it accepts must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = core::base64_decode(text);
  if (bytes && core::base64_encode(*bytes) != text) std::abort();
  return 0;
}
