// The IMAP response parser on server bytes: one response (line and literals) per input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "email_imap/imap_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto response = email_imap::parse_response(input);
  if (response && response->fetch) {
    auto record = email_imap::fetch_record(*response->fetch);
    if (record && record->internal_date) (void)email_imap::internal_date_rfc3339(*record->internal_date);
  }
  return 0;
}
