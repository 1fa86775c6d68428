// A screenshot decodes whatever the screen reader or the capture tool left, then scales it.
// Any bytes must give a picture or an error, without a crash or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer_use/screenshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the width limit, within the command's range.
  const std::uint32_t max_width = 64 + (data[0] << 8 | data[1]) % (4096 - 64 + 1);
  auto picture = computer_use::model_picture(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), max_width);
  if (picture && picture->width > max_width) __builtin_trap();
  return 0;
}
