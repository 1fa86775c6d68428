// Hook files are written by another program. Cleaning a value only ever takes from its ends,
// and the authentication text always names one of the three modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/hook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = os::clean_hook_value(text);
  if (text.find(cleaned) == std::string_view::npos) std::abort();
  const std::string mode = os::hook_auth_mode(text);
  if (mode != "hmac" && mode != "both" && mode != "Authorization: Bearer") std::abort();
  return 0;
}
