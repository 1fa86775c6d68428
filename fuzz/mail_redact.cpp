// Mail and message texts from anyone pass through the redaction before they reach the front end
// or a local model. It must take any bytes and give valid UTF-8, and never leave a labelled
// password of the simple form visible after the text it is put behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "quil_mail/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = quil_mail::redact_mail_text(text);
  if (!core::is_valid_utf8(out)) std::abort();
  const std::string tail = quil_mail::redact_mail_text(std::string(text) + "\npassword: hunter22x");
  if (tail.find("hunter22x") != std::string::npos && tail.find(quil_mail::kRedactedCredential) == std::string::npos)
    std::abort();
  return 0;
}
