#include "quil_mail/redact.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "quil_mail/fixed_pattern.h"

namespace quil_mail {
namespace {

// The code phrases shared by the two one-time-code rules.
#define TOLVEKOS_CODE_PHRASE                                                                    \
  "your[ -]+code|(?:security|verification|login|log[ -]?in|sign[ -]?in|authentication|auth|2fa|" \
  "mfa)[ -]+(?:code|passcode)|one[ -]?time[ -]+(?:code|password|passcode)|otp(?:[ -]+code)?|passcode"

constexpr const char* kPrivateKeyBegin = "-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----";
constexpr const char* kPrivateKeyEnd = "-----END (?:[A-Z]+ )?PRIVATE KEY-----";

// A published token format: a fixed prefix, then its body. The rule is built from these, and
// its prefilter words are the prefixes themselves, so every token it matches holds one.
struct TokenShape {
  std::string_view prefix;  // plain text, no pattern syntax
  std::string_view body;
};
constexpr TokenShape kTokenShapes[] = {
    {"sk-", "[A-Za-z0-9_-]{16,}"},
    {"AIza", "[A-Za-z0-9_-]{20,}"},
    {"gh", "[pousr]_[A-Za-z0-9]{20,}"},
    {"github_pat_", "[A-Za-z0-9_]{20,}"},
    {"xox", "[baprs]-[A-Za-z0-9-]{10,}"},
    {"AKIA", "[A-Z0-9]{16}"},
    {"ASIA", "[A-Z0-9]{16}"},
};

std::string known_tokens() {
  std::string pattern = "\\b(?:";
  for (const auto& shape : kTokenShapes) {
    if (&shape != kTokenShapes) pattern += '|';
    pattern.append(shape.prefix).append(shape.body);
  }
  return pattern + ")\\b";
}

std::vector<std::string_view> token_prefixes() {
  std::vector<std::string_view> out;
  for (const auto& shape : kTokenShapes) out.push_back(shape.prefix);
  return out;
}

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

std::optional<std::string> keep_label(const core::RegexMatch& m, const char* marker) {
  return std::string(m.group(1)) + marker;
}

std::optional<std::string> credential(const core::RegexMatch&) { return kRedactedCredential; }
std::optional<std::string> labelled_credential(const core::RegexMatch& m) { return keep_label(m, kRedactedCredential); }
std::optional<std::string> labelled_code(const core::RegexMatch& m) { return keep_label(m, kRedactedCode); }

// Only a code with a digit, or in capitals: an ordinary word after the phrase stays.
std::optional<std::string> code_after(const core::RegexMatch& m) {
  const std::string_view code = m.group(2);
  const bool has_digit = std::any_of(code.begin(), code.end(), is_digit);
  const bool all_capitals = std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!has_digit && !all_capitals) return std::nullopt;
  return keep_label(m, kRedactedCode);
}

std::optional<std::string> code_before(const core::RegexMatch& m) { return kRedactedCode + std::string(m.group(2)); }

std::optional<std::string> card_after(const core::RegexMatch& m) {
  const std::size_t n = digits_of(m.group(2)).size();
  if (n < 12 || n > 19) return std::nullopt;
  return keep_label(m, kRedactedCard);
}

std::optional<std::string> bare_card(const core::RegexMatch& m) {
  const std::string digits = digits_of(m.text());
  if (digits.size() < 13 || digits.size() > 19) return std::nullopt;
  if (std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits[0]; })) return std::nullopt;
  if (!luhn(digits)) return std::nullopt;
  return kRedactedCard;
}

// A rule, and the words it cannot match without: a text holding none of them skips the pass.
// Caseless words are written in lower case.
struct Rule {
  std::string pattern;
  bool caseless;
  std::vector<std::string_view> needs;
  std::optional<std::string> (*replace)(const core::RegexMatch&);
  // The only rule word its marker holds ("[REDACTED CODE]" holds "code"), or null.
  const char* adds;
};

const Rule kRules[] = {
    {known_tokens(), false, token_prefixes(), credential, nullptr},
    {kJwt, false, {"eyJ"}, credential, nullptr},
    {kBearer, true, {"bearer", "basic"}, labelled_credential, nullptr},
    {kLabelled, true, {"api", "secret", "token", "passw"}, labelled_credential, nullptr},
    {kCodeAfter, true, {"code", "password", "otp"}, code_after, "code"},
    {kCodeBefore, true, {"code", "password", "otp"}, code_before, "code"},
    {kCardAfter, true, {"card", "pan"}, card_after, "card"},
    {kSecurityCode, true, {"cvv", "cvc", "card"}, labelled_code, "code"},
    {kBareCard, false, {}, bare_card, "card"},
};
constexpr std::size_t kRuleCount = std::size(kRules);

struct Patterns {
  core::Regex key_begin, key_end;
  std::vector<core::Regex> rules;  // one per kRules entry
};

const Patterns& patterns() {
  static const Patterns p = [] {
    Patterns built{fixed_pattern(kPrivateKeyBegin), fixed_pattern(kPrivateKeyEnd), {}};
    for (const auto& rule : kRules) built.rules.push_back(fixed_pattern(rule.pattern.c_str()));
    return built;
  }();
  return p;
}

// Which rules' words occur in the text, looked up once in the input. Caseless words are looked
// up in an ASCII lower-cased copy; that is exact unless the text holds U+017F or U+212A, the
// only other letters that match an ASCII letter without case (s and k), and then caseless
// rules always run. A pass brings in no other word than its marker's: a replacement keeps
// text of the match and puts a bracketed marker beside it, and no rule word holds a bracket.
class Prefilter {
 public:
  // `off`: every rule runs, to check that the words never skip a rule that would match.
  Prefilter(const std::string& text, bool off) {
    if (off) {
      std::fill(std::begin(run_), std::end(run_), true);
      return;
    }
    const bool unfoldable = text.find("\xC5\xBF") != std::string::npos || text.find("\xE2\x84\xAA") != std::string::npos;
    std::string lower;
    for (std::size_t i = 0; i < kRuleCount; ++i) {
      const Rule& rule = kRules[i];
      if (rule.needs.empty() || (rule.caseless && unfoldable)) {
        run_[i] = true;
        continue;
      }
      if (rule.caseless && lower.empty()) lower = core::ascii_lower(text);
      const std::string& haystack = rule.caseless ? lower : text;
      run_[i] = std::any_of(rule.needs.begin(), rule.needs.end(),
                            [&](std::string_view word) { return haystack.find(word) != std::string::npos; });
    }
  }

  bool worth_running(std::size_t rule) const { return run_[rule]; }

  // After a pass that wrote markers holding `word` (or none).
  void added(const char* word) {
    if (!word) return;
    for (std::size_t i = 0; i < kRuleCount; ++i) {
      const auto& needs = kRules[i].needs;
      if (kRules[i].caseless && std::find(needs.begin(), needs.end(), word) != needs.end()) run_[i] = true;
    }
  }

 private:
  bool run_[kRuleCount] = {};
};

// A private-key block ends at the nearest end line after its begin line. Searching the two
// lines apart keeps this linear: once a begin line has no end after it, no later one has.
// Gives nullopt when there is nothing to mask.
std::optional<std::string> mask_private_keys(const Patterns& p, const core::Utf8Subject& subject, bool prefilter) {
  const std::string& text = subject.text();
  if (prefilter && text.find("-----BEGIN ") == std::string::npos) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    auto begin = p.key_begin.find(subject, search);
    if (!begin || !*begin) break;
    auto end = p.key_end.find(subject, (*begin)->end());
    if (!end || !*end) break;
    out.append(text, copied, (*begin)->begin() - copied);
    out += kRedactedCredential;
    copied = search = (*end)->end();
  }
  if (copied == 0) return std::nullopt;
  out.append(text, copied);
  return out;
}

}  // namespace

core::Regex fixed_pattern(const char* pattern) {
  auto compiled = core::Regex::compile(pattern);
  if (!compiled) {
    std::fputs("static mail privacy pattern\n", stderr);
    std::abort();
  }
  return std::move(*compiled);
}

namespace {

std::string redact(std::string_view input, bool prefilter) {
  const Patterns& p = patterns();
  core::Utf8Subject text(input);
  if (auto masked = mask_private_keys(p, text, prefilter)) text = core::Utf8Subject(*masked);
  Prefilter words(text.text(), !prefilter);
  for (std::size_t i = 0; i < kRuleCount; ++i) {
    if (!words.worth_running(i)) continue;
    // A limit hit leaves the rest of the text as it stands; an internal failure all of it.
    auto replaced = p.rules[i].replace_all(text, kRules[i].replace);
    if (!replaced || replaced->replaced == 0) continue;
    text = std::move(replaced->text);
    words.added(kRules[i].adds);
  }
  return std::move(text).take();
}

}  // namespace

std::string redact_mail_text(std::string_view text) { return redact(text, true); }

namespace detail {

std::string redact_every_rule(std::string_view text) { return redact(text, false); }

}  // namespace detail

}  // namespace quil_mail
