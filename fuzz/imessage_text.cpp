// Message texts and attributed bodies come from the Messages database, that is from anyone who
// writes to the user. Reading them must take any bytes and give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/text.h"
#include "imessage/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!core::is_valid_utf8(imessage::message_text(std::nullopt, bytes))) std::abort();
  if (!core::is_valid_utf8(imessage::message_text(bytes, std::nullopt))) std::abort();
  return 0;
}
