// The mailbox reader and the message builder on outside text: the first line is read as a
// mailbox, the rest is the subject (second line) and the body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "email_imap/mailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view first = input.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto mailbox = email_imap::read_mailbox(first);
  if (!mailbox) return 0;
  std::size_t nl2 = rest.find('\n');
  email_imap::Message m{*mailbox, *mailbox, std::string(rest.substr(0, nl2)),
                        nl2 == std::string_view::npos ? std::string() : std::string(rest.substr(nl2 + 1))};
  auto message = email_imap::build_message(m, std::chrono::sys_seconds{});
  // Whatever the input, the headers never gain a line that does not belong to them.
  std::string_view text = *message;
  std::string_view headers = text.substr(0, text.find("\r\n\r\n"));
  for (std::size_t i = 0; (i = headers.find('\n', i)) != std::string_view::npos; ++i)
    if (i == 0 || headers[i - 1] != '\r' ||
        (i + 1 < headers.size() && headers[i + 1] != ' ' && headers.substr(i + 1, 5) != "From:" &&
         headers.substr(i + 1, 3) != "To:" && headers.substr(i + 1, 8) != "Subject:" &&
         headers.substr(i + 1, 5) != "Date:" && headers.substr(i + 1, 5) != "MIME-" &&
         headers.substr(i + 1, 8) != "Content-"))
      std::abort();
  return 0;
}
