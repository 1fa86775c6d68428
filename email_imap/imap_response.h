#pragma once
// IMAP4rev1 server responses (RFC 3501), parsed from one complete response: the line with
// every literal's bytes already spliced in, as the client's reader assembles it, without the
// final CRLF.
//  - Tagged and untagged status responses keep their text raw; "* <n> FETCH" is parsed into
//    values: atoms, strings (quoted or literal), NIL and nested lists. A fetch attribute name
//    like BODY[HEADER.FIELDS (FROM SUBJECT)]<0> is one atom, brackets and all.
//  - Nothing here allocates more than a small multiple of the input, and nesting is capped,
//    so hostile input fails instead of exhausting memory or the stack.
// Depends on the standard library and core/result.h only (the fuzz build links it alone).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace email_imap {

inline constexpr std::size_t kMaxNesting = 32;

struct Value {
  enum class Kind : std::uint8_t { atom, string, nil, list };
  Kind kind = Kind::nil;
  std::string text;           // atom or string bytes
  std::vector<Value> items;   // list members
};

struct Response {
  enum class Kind : std::uint8_t { tagged, untagged, continuation };
  Kind kind = Kind::untagged;
  std::string tag;            // tagged only
  // Upper-cased: OK, NO, BAD, BYE, PREAUTH, CAPABILITY, FLAGS, EXISTS, FETCH, ...
  std::string keyword;
  std::optional<std::uint32_t> number;  // "* 12 EXISTS", "* 3 FETCH"
  std::string text;           // the rest of the response after the keyword, raw
  std::optional<Value> fetch; // the parenthesised list of a FETCH response
};

// One response, or a short description of why it is not one.
core::Result<Response> parse_response(std::string_view response);

// Parses the values of `text` (for example "(UID 5 ENVELOPE (...))").
core::Result<std::vector<Value>> parse_values(std::string_view text);

struct Address {
  std::optional<std::string> name, mailbox, host;
};

struct Envelope {
  std::optional<std::string> subject;
  std::vector<Address> from;  // empty for NIL or ()
};

// What the sync takes from one FETCH response.
struct FetchRecord {
  std::optional<std::uint32_t> uid;
  std::optional<Envelope> envelope;  // none when absent or NIL
  std::optional<std::string> internal_date;
};

// Reads UID, ENVELOPE and INTERNALDATE from the FETCH list; other attributes are skipped.
// A malformed ENVELOPE counts as none; a malformed attribute list is an error.
core::Result<FetchRecord> fetch_record(const Value& list);

// "17-Jul-1996 02:44:25 -0700" (day space-padded or not) as "1996-07-17T02:44:25-07:00":
// the server's local time and offset kept; none when the text is not such a date.
std::optional<std::string> internal_date_rfc3339(std::string_view date);

}  // namespace email_imap
