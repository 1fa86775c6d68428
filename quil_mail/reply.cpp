#include "quil_mail/reply.h"

#include <algorithm>

#include "core/base64.h"
#include "core/text.h"
#include "oauth/store.h"

namespace quil_mail {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";
constexpr std::string_view kSubjectLabel = "Subject: ";
constexpr std::size_t kMaxWord = 75;  // RFC 2047
// Subject bytes per folded word: base64 of 45 bytes is 60 characters, 12 + 60 = 72.
constexpr std::size_t kWordBytes = (kMaxWord - kWordStart.size() - kWordEnd.size()) / 4 * 3;
constexpr std::size_t kBodyLine = 76;

std::string encoded_word(std::string_view bytes) {
  return std::string(kWordStart) + core::base64_encode(bytes) + std::string(kWordEnd);
}

// The length of the UTF-8 sequence led by this byte (1 for anything that does not lead one).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

void append_subject(std::string& out, std::string_view subject) {
  const std::string one = encoded_word(subject);
  if (kSubjectLabel.size() + one.size() <= kMaxHeaderLine) {
    out.append(kSubjectLabel).append(one).append(kCrlf);
    return;
  }
  out.append(kSubjectLabel);
  bool first = true;
  while (!subject.empty()) {
    std::size_t take = 0;
    while (take < subject.size()) {
      const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(subject[take])), subject.size() - take);
      if (take + n > kWordBytes) break;
      take += n;
    }
    if (take == 0) take = std::min(subject.size(), kWordBytes);  // cannot happen for sequences of at most 4
    if (!first) out.append(kCrlf).append(" ");
    out.append(encoded_word(subject.substr(0, take)));
    subject.remove_prefix(take);
    first = false;
  }
  out.append(kCrlf);
}

}  // namespace

std::string reply_subject(std::string_view subject) {
  if (core::ascii_iequals(subject.substr(0, 3), "re:")) return std::string(subject);
  return "Re: " + std::string(subject);
}

std::string reply_message(const ReplyHeaders& h, std::string_view body) {
  std::string text;
  text.reserve(body.size() + body.size() / 8);
  for (char c : body) {
    if (c == '\n') text += '\r';
    text += c;
  }
  const std::string encoded = core::base64_encode(text);

  std::string out;
  out.reserve(encoded.size() + encoded.size() / kBodyLine * 2 + 512);
  out.append("From: ").append(h.from).append(kCrlf);
  out.append("To: ").append(h.to).append(kCrlf);
  append_subject(out, h.subject);
  out.append("MIME-Version: 1.0").append(kCrlf);
  out.append("Content-Type: text/plain; charset=UTF-8").append(kCrlf);
  out.append("Content-Transfer-Encoding: base64").append(kCrlf);
  if (!h.message_id.empty()) {
    out.append("In-Reply-To: ").append(h.message_id).append(kCrlf);
    out.append("References: ").append(h.references).append(" ").append(h.message_id).append(kCrlf);
  }
  out.append(kCrlf);
  for (std::size_t at = 0; at < encoded.size(); at += kBodyLine)
    out.append(std::string_view(encoded).substr(at, kBodyLine)).append(kCrlf);
  return out;
}

}  // namespace quil_mail
