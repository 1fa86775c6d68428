// Setup codes are pasted by the user from wherever they got them. A code is either refused
// with one of its two texts or gives an https relay address without a trailing "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/enroll.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto setup : {os::decode_setup_code(text), os::read_setup(text)}) {
    if (!setup) {
      if (setup.error() != os::kSetupIncomplete && setup.error() != os::kBadSetupCode) std::abort();
      continue;
    }
    if (!setup->url.starts_with("https:") || setup->url.ends_with('/') || setup->anon.empty() || setup->code.empty())
      std::abort();
  }
  return 0;
}
