// The Gmail reply is built from the answered message's header values and the user's text.
// Values that pass the header check may hold anything else: every header line must still end
// at its own CRLF, a folded subject must decode back, and so must the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "quil_mail/reply.h"
#include "quil_mail/threads.h"

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == separator && out.size() < 6)
      out.emplace_back();
    else
      out.back() += c;
  }
  out.resize(6);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = split(std::string_view(reinterpret_cast<const char*>(data), size), '\x1f');
  quil_mail::ReplyHeaders h;
  for (auto [value, field] : {std::pair{&parts[0], &h.from}, {&parts[1], &h.to}, {&parts[3], &h.message_id},
                              {&parts[4], &h.references}}) {
    auto clean = quil_mail::clean_header(*value);
    if (!clean) return 0;
    *field = *clean;
  }
  h.subject = quil_mail::reply_subject(parts[2]);
  const std::string& body = parts[5];
  const std::string message = quil_mail::reply_message(h, body);

  const auto head_end = message.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  // Header lines: no CR or LF but their own CRLF.
  std::string subject;
  for (std::size_t at = 0; at <= head_end;) {
    const auto end = message.find("\r\n", at);
    const std::string line = message.substr(at, end - at);
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    std::string_view word = line;
    if (word.starts_with("Subject: ")) word.remove_prefix(9);
    else if (word.starts_with(" ")) word.remove_prefix(1);
    else word = {};
    if (!word.empty()) {
      if (!word.starts_with("=?UTF-8?B?") || !word.ends_with("?=")) std::abort();
      auto piece = core::base64_decode(word.substr(10, word.size() - 12));
      if (!piece) std::abort();
      subject += *piece;
    }
    at = end + 2;
  }
  if (subject != h.subject) std::abort();

  std::string encoded;
  for (std::size_t at = head_end + 4; at < message.size();) {
    const auto end = message.find("\r\n", at);
    if (end == std::string::npos || end - at > 76) std::abort();
    encoded += message.substr(at, end - at);
    at = end + 2;
  }
  std::string expected;
  for (char c : body) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  if (core::base64_decode(encoded) != expected) std::abort();
  return 0;
}
