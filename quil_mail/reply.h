#pragma once
// The Gmail reply: an RFC 822 message we build ourselves, byte for byte, so that no library's
// own header order or folding changes it. Header values come from the answered message (never
// from the front end) and are checked by the caller; subject and body travel base64-encoded.

#include <string>
#include <string_view>

namespace quil_mail {

// The longest header line RFC 5322 allows, without its CRLF.
inline constexpr std::size_t kMaxHeaderLine = 998;

// The subject as it stands when it begins with "re:" in any ASCII case, else "Re: " before it.
std::string reply_subject(std::string_view subject);

struct ReplyHeaders {
  std::string from;
  std::string to;
  std::string subject;      // the reply subject, as reply_subject gives it
  std::string message_id;   // of the answered message; empty: no In-Reply-To or References
  std::string references;   // of the answered message
};

// The whole message: From, To, Subject as UTF-8 base64 encoded words, MIME-Version,
// Content-Type, Content-Transfer-Encoding, In-Reply-To and References when there is a
// Message-ID, an empty line, then the body with each LF as CRLF, base64 in lines of 76.
// A subject whose one encoded word would make its line longer than kMaxHeaderLine is folded
// into encoded words of at most 75 characters, cut at character boundaries.
std::string reply_message(const ReplyHeaders& headers, std::string_view body);

}  // namespace quil_mail
