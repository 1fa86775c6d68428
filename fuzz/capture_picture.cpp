// The capture check decodes whatever a screenshot tool or a browser left in the capture file.
// Any bytes must give an answer without a crash or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "site_review/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  site_review::capture::usable_picture(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
