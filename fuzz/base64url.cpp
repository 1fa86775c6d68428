// Gmail's part data is URL-safe base64 from the provider. The strict decoder takes exactly one
// text per byte string: whatever it accepts must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = core::base64url_decode(text);
  if (decoded && core::base64url_unpadded(*decoded) != text) std::abort();
  auto again = core::base64url_decode(core::base64url_unpadded(text));
  if (!again || *again != text) std::abort();
  return 0;
}
