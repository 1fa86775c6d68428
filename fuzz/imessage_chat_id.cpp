// Chat ids come from the front end and become a bound ROWID. What is accepted is a row of at
// least 1 whose own id reads back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imessage/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto row = imessage::chat_row_id(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!row) return 0;
  if (*row < 1) std::abort();
  auto again = imessage::chat_row_id("imessage-" + std::to_string(*row));
  if (!again || *again != *row) std::abort();
  return 0;
}
