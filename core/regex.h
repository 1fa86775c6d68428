#pragma once
// Regular expressions on PCRE2 for patterns and subjects that come from outside.
//  - Patterns are UTF-8 with PCRE2_UTF, and PCRE2_UCP unless asked otherwise, so \b \w \s
//    \d follow Unicode properties. [0-9] stays ASCII.
//  - Every match runs under a match limit and a depth limit; hitting either (or the JIT
//    stack limit) is reported as `limit`, never as "no match", so callers can tell a
//    pattern that gave up from one that found nothing.
//  - A compiled Regex is immutable and may be used from any number of threads at once:
//    match data, contexts and the JIT stack are per call (the JIT stack per thread).
//  - Subjects must be valid UTF-8; an invalid one is the `bad_subject` error. Decode
//    lossily first (core::decode_lossy) where every byte must be looked at.
//  - Each call on a plain string checks the whole subject first. Many calls over one long
//    text (a loop of finds, a chain of rules) take a Utf8Subject instead, checked once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core {

class RegexScan;

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;  // ^ and $ at line breaks
  bool dotall = false;     // . matches line breaks
  bool extended = false;   // white space and # comments in the pattern ignored
  bool ucp = true;         // Unicode properties for \b \w \s \d and POSIX classes
  bool jit = true;         // JIT-compile when the platform allows; falls back silently
  std::uint32_t match_limit = 1'000'000;
  std::uint32_t depth_limit = 10'000;
};

enum class RegexFailure {
  limit,        // match, depth or JIT stack limit reached
  bad_subject,  // the subject is not valid UTF-8
  internal,     // any other PCRE2 failure (out of memory, ...)
};

// One match: byte offsets into the subject it was found in. Group 0 is the whole match;
// a group that did not take part is unset.
class RegexMatch {
 public:
  std::size_t begin() const { return groups_[0].first; }
  std::size_t end() const { return groups_[0].second; }
  std::string_view text() const { return group(0); }
  std::size_t group_count() const { return groups_.size(); }  // including group 0
  bool has_group(std::size_t i) const;
  // The group's text; empty when unset or out of range.
  std::string_view group(std::size_t i) const;
  std::pair<std::size_t, std::size_t> group_span(std::size_t i) const { return groups_.at(i); }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  friend class RegexScan;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> groups_;  // npos, npos when unset
};

struct RegexReplaced {
  std::string text;
  // True when a limit stopped the scan: `text` holds the replacements made before it and
  // the rest of the subject unchanged.
  bool limit_hit = false;
};

// Text that is valid UTF-8 by construction: ill-formed bytes become U+FFFD on the way in
// (core::decode_lossy), and replacements on it keep it so.
class Utf8Subject {
 public:
  explicit Utf8Subject(std::string_view bytes);
  const std::string& text() const { return text_; }
  std::string take() && { return std::move(text_); }

 private:
  friend class Regex;
  struct Checked {};
  Utf8Subject(std::string text, Checked) : text_(std::move(text)) {}
  std::string text_;
};

struct RegexReplacedSubject {
  Utf8Subject text;
  bool limit_hit = false;
  std::size_t replaced = 0;  // matches given a replacement (not the kept ones)
};

class Regex {
 public:
  // Refuses a pattern that does not compile: "regex error at offset N: <PCRE2's message>".
  static Result<Regex> compile(std::string_view pattern, const RegexOptions& options = {});

  // The first match starting at or after byte `start` (which must be at a character
  // boundary), or nullopt when there is none.
  std::expected<std::optional<RegexMatch>, RegexFailure> find(std::string_view subject,
                                                              std::size_t start = 0) const;

  // True when the pattern matches somewhere; limit hits and bad subjects count as false.
  bool contains(std::string_view subject) const;

  // Every match, left to right without overlap, replaced by what `replacement` returns for
  // it; nullopt keeps the matched text (the match is still consumed, not retried one
  // character on). After an empty match the scan moves on one whole character. A subject
  // that is not UTF-8 is the `bad_subject` failure.
  using Replacer = std::function<std::optional<std::string>(const RegexMatch&)>;
  std::expected<RegexReplaced, RegexFailure> replace_all(std::string_view subject,
                                                         const Replacer& replacement) const;

  // As find and replace_all, without checking the subject again. `start` must lie on a
  // character boundary (else `bad_subject`). A replacement that is not UTF-8 is decoded
  // lossily, so the result is a checked subject too.
  std::expected<std::optional<RegexMatch>, RegexFailure> find(const Utf8Subject& subject,
                                                              std::size_t start = 0) const;
  std::expected<RegexReplacedSubject, RegexFailure> replace_all(const Utf8Subject& subject,
                                                                const Replacer& replacement) const;

  // The number of capturing groups (not counting group 0), and a named group's number.
  std::size_t capture_count() const;
  std::optional<std::size_t> group_number(std::string_view name) const;

  const std::string& pattern() const { return pattern_; }

  struct Compiled;  // opaque

 private:
  // replace_all on a subject known to be UTF-8.
  std::expected<RegexReplaced, RegexFailure> replace_checked(std::string_view subject, const Replacer& replacement,
                                                             std::size_t* replaced) const;

  std::shared_ptr<const Compiled> compiled_;
  std::string pattern_;
};

}  // namespace core
