#pragma once
// Masks credentials, one-time codes and payment-card numbers in text before it reaches the
// front end or a local model. Pure: text in, text out; the patterns are compiled once per
// process on first use and shared read-only by every thread.

#include <string>
#include <string_view>

namespace quil_mail {

inline constexpr const char* kRedactedCredential = "[REDACTED CREDENTIAL]";
inline constexpr const char* kRedactedCode = "[REDACTED CODE]";
inline constexpr const char* kRedactedCard = "[REDACTED CARD]";

// Never fails. Bytes that are not UTF-8 are replaced by U+FFFD first, so that what follows
// them is still looked at.
std::string redact_mail_text(std::string_view text);

namespace detail {

// The same passes with no rule skipped for want of its words: what redact_mail_text must
// always equal (checked by fuzzing).
std::string redact_every_rule(std::string_view text);

}  // namespace detail

}  // namespace quil_mail
