// Mail and message texts from anyone pass through the redaction before they reach the front end
// or a local model. It must take any bytes and give valid UTF-8, never leave a labelled
// password of the simple form visible after the text it is put behind, and give exactly what
// running every rule gives: the words that let a rule be skipped must never skip one that
// would have matched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "quil_mail/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = quil_mail::redact_mail_text(text);
  if (!core::is_valid_utf8(out)) std::abort();
  if (out != quil_mail::detail::redact_every_rule(text)) {
    std::fprintf(stderr, "a skipped rule would have matched: %s\n", core::quote_for_log(text).c_str());
    std::abort();
  }
  const std::string tail = quil_mail::redact_mail_text(std::string(text) + "\npassword: hunter22x");
  if (tail.find("hunter22x") != std::string::npos && tail.find(quil_mail::kRedactedCredential) == std::string::npos)
    std::abort();
  return 0;
}
