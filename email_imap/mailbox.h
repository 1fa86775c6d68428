#pragma once
// Mailboxes and the outgoing message.
//  - read_mailbox takes a bare address ("a@b.example") or a display name followed by the
//    address in angle brackets ("Ann <a@b.example>", the name optionally quoted). The local
//    part is a dot-atom of ASCII atext, the domain dot-separated LDH labels or an address
//    literal in brackets. Control characters anywhere (CR, LF and NUL included) give
//    "Invalid input": nothing from outside reaches a header or SMTP command line unchecked.
//  - build_message writes From, To, Subject, Date and Content-Transfer-Encoding. A subject
//    that is not printable ASCII (also one holding CR or LF) becomes RFC 2047 encoded words;
//    a body that is not sent as 7bit also gets MIME-Version and a UTF-8 text Content-Type,
//    without which a receiver could not decode it.
// Depends on the standard library and core/result.h only (the fuzz build links it alone).

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace email_imap {

inline constexpr const char* kMissingDomainOrUser = "Missing domain or user";
inline constexpr const char* kUnbalancedAngleBracket = "Unbalanced angle bracket";
inline constexpr const char* kInvalidUser = "Invalid email user";
inline constexpr const char* kInvalidDomain = "Invalid email domain";
inline constexpr const char* kInvalidInput = "Invalid input";

struct Mailbox {
  std::string name;     // display name, possibly empty
  std::string address;  // user@domain
};

core::Result<Mailbox> read_mailbox(std::string_view text);

// The mailbox as a header value: the address alone, or the name (quoted, or encoded words
// when not ASCII) and the address in angle brackets.
std::string header_mailbox(const Mailbox& m);

// The Subject value: as given when printable ASCII and not too long for one header line,
// otherwise folded UTF-8 "B" encoded words.
std::string encode_subject(std::string_view subject);

enum class TransferEncoding { seven_bit, quoted_printable, base64 };

// 7bit for ASCII text with lines of at most 998 bytes and no NUL; base64 when more than a
// quarter of the bytes are not ASCII; quoted-printable otherwise.
TransferEncoding choose_encoding(std::string_view body);

struct Message {
  Mailbox from, to;
  std::string subject;
  std::string body;
};

// The message as sent: CRLF line ends throughout, headers then the encoded body. `date` is
// the Date header's instant (written in UTC).
core::Result<std::string> build_message(const Message& m, std::chrono::sys_seconds date);

}  // namespace email_imap
