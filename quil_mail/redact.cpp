#include "quil_mail/redact.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/regex.h"
#include "core/text.h"

namespace quil_mail {
namespace {

// The code phrases shared by the two one-time-code rules.
#define TOLVEKOS_CODE_PHRASE                                                                    \
  "your[ -]+code|(?:security|verification|login|log[ -]?in|sign[ -]?in|authentication|auth|2fa|" \
  "mfa)[ -]+(?:code|passcode)|one[ -]?time[ -]+(?:code|password|passcode)|otp(?:[ -]+code)?|passcode"

constexpr const char* kPrivateKeyBegin = "-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----";
constexpr const char* kPrivateKeyEnd = "-----END (?:[A-Z]+ )?PRIVATE KEY-----";
constexpr const char* kKnownTokens =
    "\\b(?:sk-[A-Za-z0-9_-]{16,}|AIza[A-Za-z0-9_-]{20,}|gh[pousr]_[A-Za-z0-9]{20,}|"
    "github_pat_[A-Za-z0-9_]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16})\\b";
constexpr const char* kJwt = "\\beyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\b";
constexpr const char* kBearer =
    "(?i)(\\b(?:authorization[\\t ]*:[\\t ]*(?:bearer|basic)|bearer)[\\t ]+)([A-Za-z0-9._~+/-]{4,}={0,2})";
constexpr const char* kLabelled =
    "(?i)(\\b(?:api[ _-]?key|client[ _-]?secret|access[ _-]?token|refresh[ _-]?token|password|passwd)"
    "[\"']?[\\t ]*(?:[:=]|is\\b)[\\t ]*[\"']?)([A-Za-z0-9._~+/-]{4,}={0,2})";
constexpr const char* kCodeAfter = "(?i)(\\b(?:" TOLVEKOS_CODE_PHRASE
                                   ")\\b[\\t \\r\\n]*(?:[:=]|is\\b)?[\\t \\r\\n]*[\"']?)"
                                   "([0-9]{3,4}[ -][0-9]{3,4}|[A-Za-z0-9]{3,10})\\b";
constexpr const char* kCodeBefore = "(?i)\\b([0-9]{3,4}[ -][0-9]{3,4}|[0-9]{4,8})([\\t ]+(?:is|[-\u2013\u2014:])[\\t ]+"
                                    "(?:your[\\t ]+)?(?:" TOLVEKOS_CODE_PHRASE ")\\b)";
constexpr const char* kCardAfter =
    "(?i)(\\b(?:(?:credit|debit|payment)[ -]+card(?:[ -]+(?:number|no\\.?))?|card[ -]+(?:number|no\\.?)|pan)"
    "[\"']?[\\t ]*(?:[:=]|is\\b)?[\\t ]*[\"']?)((?:[0-9][ -]?){11,18}[0-9])\\b";
constexpr const char* kSecurityCode = "(?i)(\\b(?:cvv|cvc|card[ -]+security[ -]+code)[\\t ]*(?:[:=]|is\\b)?[\\t ]*)([0-9]{3,4})\\b";
constexpr const char* kBareCard = "\\b(?:[0-9][ -]?){12,18}[0-9]\\b";

#undef TOLVEKOS_CODE_PHRASE

struct Patterns {
  core::Regex key_begin, key_end, known_tokens, jwt, bearer, labelled, code_after, code_before, card_after,
      security_code, bare_card;
};

core::Regex build(const char* pattern) {
  auto compiled = core::Regex::compile(pattern);
  if (!compiled) {
    std::fputs("static mail privacy pattern\n", stderr);
    std::abort();
  }
  return std::move(*compiled);
}

const Patterns& patterns() {
  static const Patterns p{build(kPrivateKeyBegin), build(kPrivateKeyEnd), build(kKnownTokens), build(kJwt),
                          build(kBearer),          build(kLabelled),      build(kCodeAfter),   build(kCodeBefore),
                          build(kCardAfter),       build(kSecurityCode),  build(kBareCard)};
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string digits_of(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), is_digit);
  return out;
}

bool luhn(std::string_view digits) {
  int sum = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

// A rule over the whole text; a limit hit leaves the rest of the text as it stands.
std::string apply(const core::Regex& rule, std::string text, const core::Regex::Replacer& replacement) {
  auto replaced = rule.replace_all(text, replacement);
  if (!replaced) return text;  // the text is valid UTF-8, so only an internal failure lands here
  return std::move(replaced->text);
}

// A private-key block ends at the nearest end line after its begin line. Searching the two
// lines apart keeps this linear: once a begin line has no end after it, no later one has.
std::string mask_private_keys(const Patterns& p, std::string text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    auto begin = p.key_begin.find(text, search);
    if (!begin || !*begin) break;
    auto end = p.key_end.find(text, (*begin)->end());
    if (!end || !*end) break;
    out.append(text, copied, (*begin)->begin() - copied);
    out += kRedactedCredential;
    copied = search = (*end)->end();
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

std::string keep_label(const core::RegexMatch& m, const char* marker) {
  return std::string(m.group(1)) + marker;
}

}  // namespace

std::string redact_mail_text(std::string_view input) {
  const Patterns& p = patterns();
  std::string text = core::is_valid_utf8(input) ? std::string(input) : core::decode_lossy(input);

  text = mask_private_keys(p, std::move(text));
  text = apply(p.known_tokens, std::move(text), [](const core::RegexMatch&) { return kRedactedCredential; });
  text = apply(p.jwt, std::move(text), [](const core::RegexMatch&) { return kRedactedCredential; });
  text = apply(p.bearer, std::move(text), [](const core::RegexMatch& m) { return keep_label(m, kRedactedCredential); });
  text = apply(p.labelled, std::move(text), [](const core::RegexMatch& m) { return keep_label(m, kRedactedCredential); });
  text = apply(p.code_after, std::move(text), [](const core::RegexMatch& m) -> std::optional<std::string> {
    const std::string_view code = m.group(2);
    const bool has_digit = std::any_of(code.begin(), code.end(), is_digit);
    const bool all_capitals = std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!has_digit && !all_capitals) return std::nullopt;
    return keep_label(m, kRedactedCode);
  });
  text = apply(p.code_before, std::move(text),
               [](const core::RegexMatch& m) { return kRedactedCode + std::string(m.group(2)); });
  text = apply(p.card_after, std::move(text), [](const core::RegexMatch& m) -> std::optional<std::string> {
    const std::size_t n = digits_of(m.group(2)).size();
    if (n < 12 || n > 19) return std::nullopt;
    return keep_label(m, kRedactedCard);
  });
  text = apply(p.security_code, std::move(text), [](const core::RegexMatch& m) { return keep_label(m, kRedactedCode); });
  text = apply(p.bare_card, std::move(text), [](const core::RegexMatch& m) -> std::optional<std::string> {
    const std::string digits = digits_of(m.text());
    if (digits.size() < 13 || digits.size() > 19) return std::nullopt;
    if (std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits[0]; })) return std::nullopt;
    if (!luhn(digits)) return std::nullopt;
    return kRedactedCard;
  });
  return text;
}

}  // namespace quil_mail
