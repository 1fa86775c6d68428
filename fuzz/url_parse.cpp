// The URL parser takes links handed to the program from outside (deep links, page links).
// What it accepts must serialize to a text that parses again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = url::parse(text);
  if (!parsed) return 0;
  const auto href = parsed->href();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
