// Mail HTML and snippets come from any sender. Turning them into text must take any bytes,
// give valid UTF-8, and leave text without '&' unchanged by the reference decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "quil_mail/html.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!core::is_valid_utf8(quil_mail::html_text(text))) std::abort();
  const std::string decoded = quil_mail::decode_entities(text);
  if (!core::is_valid_utf8(decoded)) std::abort();
  if (text.find('&') == std::string_view::npos && decoded != core::decode_lossy(text)) std::abort();
  return 0;
}
