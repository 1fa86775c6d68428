/*
 * Wraps PCRE2 to compile patterns and to find or replace matches in UTF-8 text. Regex::compile
 * stores the compiled code and its limits; each find or replace_all call then builds a RegexScan
 * with match data and a context of its own, and turns PCRE2's return codes into a RegexMatch, no
 * match or a RegexFailure. Text is checked for valid UTF-8 once: by PCRE2 in the plain find,
 * otherwise beforehand, after which PCRE2 is told to skip its check.
 */
#include "core/regex.h"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include "core/text.h"

namespace core {

// Owns the PCRE2 code. The limits are stored beside it because PCRE2 takes them through the match
// context, which is built anew for each call.
struct Regex::Compiled {
  pcre2_code* code = nullptr;
  bool jit = false;
  std::uint32_t match_limit = 0;
  std::uint32_t depth_limit = 0;
  ~Compiled() { pcre2_code_free(code); }
};

namespace {

// The JIT stack grows on demand up to 1 MiB; beyond it a match reports the limit.
struct JitStack {
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  ~JitStack() { pcre2_jit_stack_free(stack); }
};

struct ContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct DataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Running out of a resource is kept apart from other errors, since replace_checked can still
// return what it has done so far.
bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

bool is_bad_subject(int rc) {
  // The codes are negative and count downwards, so ERR1 is the upper end of the range and ERR21
  // the lower.
  return (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) || rc == PCRE2_ERROR_BADUTFOFFSET;
}

// Byte length of a character from its first byte: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0
// gives 4. The byte must start a character of valid UTF-8; a continuation byte would give 2.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

// Match data and context for the matches of one call.
class RegexScan {
 public:
  explicit RegexScan(const Regex::Compiled& c)
      : compiled_(c),
        data_(pcre2_match_data_create_from_pattern(c.code, nullptr)),
        context_(pcre2_match_context_create(nullptr)) {
    // A constructor cannot return an error, so a failed allocation is left for next() to report as
    // internal.
    if (!context_) return;
    pcre2_set_match_limit(context_.get(), c.match_limit);
    pcre2_set_depth_limit(context_.get(), c.depth_limit);
    if (c.jit) {
      // Two matches running at once must not share a JIT stack, so each thread keeps one and
      // reuses it. If it could not be created, JIT code runs on its small default stack.
      thread_local JitStack jit_stack;
      if (jit_stack.stack) pcre2_jit_stack_assign(context_.get(), nullptr, jit_stack.stack);
    }
  }

  // The match at or after `start`, nullopt for none, or the failure.
  std::expected<std::optional<RegexMatch>, RegexFailure> next(std::string_view subject, std::size_t start,
                                                              std::uint32_t flags) {
    if (!data_ || !context_) return std::unexpected(RegexFailure::internal);
    int rc = pcre2_match(compiled_.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         flags, data_.get(), context_.get());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (is_limit(rc)) return std::unexpected(RegexFailure::limit);
    if (is_bad_subject(rc)) return std::unexpected(RegexFailure::bad_subject);
    if (rc < 0) return std::unexpected(RegexFailure::internal);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data_.get());
    RegexMatch m;
    m.subject_ = subject;
    m.groups_.reserve(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      // `rc` is one more than the highest group that took part. For (a)|(b) on "a" there are 3
      // pairs and rc is 2, so group 2 is stored as npos. The list thus has an entry for each group
      // of the pattern.
      if (ov[2 * i] == PCRE2_UNSET || i >= static_cast<std::uint32_t>(rc == 0 ? pairs : rc))
        m.groups_.emplace_back(RegexMatch::npos, RegexMatch::npos);
      else
        m.groups_.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
    return m;
  }

 private:
  const Regex::Compiled& compiled_;
  std::unique_ptr<pcre2_match_data, DataFree> data_;
  std::unique_ptr<pcre2_match_context, ContextFree> context_;
};

bool RegexMatch::has_group(std::size_t i) const { return i < groups_.size() && groups_[i].first != npos; }

std::string_view RegexMatch::group(std::size_t i) const {
  // A group that took no part and one that matched nothing both give an empty view; has_group
  // tells them apart.
  if (!has_group(i)) return {};
  return subject_.substr(groups_[i].first, groups_[i].second - groups_[i].first);
}

Result<Regex> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  // \C is locked out because it matches a single byte and could end a match in the middle of a
  // character.
  std::uint32_t flags = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (options.ucp) flags |= PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(error, message, sizeof message) < 0) message[0] = 0;
    return fail(fmt::format("regex error at offset {}: {}", offset, reinterpret_cast<const char*>(message)));
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->code = code;
  compiled->match_limit = options.match_limit;
  compiled->depth_limit = options.depth_limit;
  // If JIT compilation is not possible the flag stays false and matches run in the interpreter.
  compiled->jit = options.jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  Regex r;
  r.compiled_ = std::move(compiled);
  r.pattern_ = std::string(pattern);
  return r;
}

std::expected<std::optional<RegexMatch>, RegexFailure> Regex::find(std::string_view subject,
                                                                   std::size_t start) const {
  // A start past the end means no match here. A start equal to the size is let through, as an
  // empty match is possible there.
  if (start > subject.size()) return std::nullopt;
  RegexScan scan(*compiled_);
  return scan.next(subject, start, 0);
}

bool Regex::contains(std::string_view subject) const {
  auto found = find(subject);
  // A failure, such as a limit or invalid UTF-8, gives false just like no match; use find to tell
  // them apart.
  return found && found->has_value();
}

Utf8Subject::Utf8Subject(std::string_view bytes)
    : text_(is_valid_utf8(bytes) ? std::string(bytes) : decode_lossy(bytes)) {}

std::expected<RegexReplaced, RegexFailure> Regex::replace_all(std::string_view subject,
                                                              const Replacer& replacement) const {
  if (!is_valid_utf8(subject)) return std::unexpected(RegexFailure::bad_subject);
  return replace_checked(subject, replacement, nullptr);
}

std::expected<std::optional<RegexMatch>, RegexFailure> Regex::find(const Utf8Subject& subject,
                                                                   std::size_t start) const {
  const std::string& text = subject.text();
  if (start > text.size()) return std::nullopt;
  // With the UTF check off, PCRE2 would not notice a start inside a character. In "é", bytes C3
  // A9, start 1 hits A9, and A9 & C0 is 80.
  if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    return std::unexpected(RegexFailure::bad_subject);
  RegexScan scan(*compiled_);
  return scan.next(text, start, PCRE2_NO_UTF_CHECK);
}

std::expected<RegexReplacedSubject, RegexFailure> Regex::replace_all(const Utf8Subject& subject,
                                                                     const Replacer& replacement) const {
  std::size_t replaced = 0;
  auto out = replace_checked(
      subject.text(),
      [&](const RegexMatch& m) -> std::optional<std::string> {
        auto r = replacement(m);
        // The result is wrapped as Checked without another pass, so each replacement must be valid
        // UTF-8 before it is added.
        if (r && !is_valid_utf8(*r)) r = decode_lossy(*r);
        return r;
      },
      &replaced);
  if (!out) return std::unexpected(out.error());
  return RegexReplacedSubject{Utf8Subject(std::move(out->text), Utf8Subject::Checked{}), out->limit_hit, replaced};
}

// The subject must be valid UTF-8 already, because the scan skips that check. Replacing x* by "-"
// in "axb" gives "-a--b-": empty at 0, "x" at 1, empty at 2 and empty at the end.
std::expected<RegexReplaced, RegexFailure> Regex::replace_checked(std::string_view subject,
                                                                  const Replacer& replacement,
                                                                  std::size_t* replaced) const {
  RegexScan scan(*compiled_);
  RegexReplaced out;
  out.text.reserve(subject.size());
  std::size_t copied = 0;  // subject[0, copied) is already in out.text
  std::size_t search = 0;
  while (search <= subject.size()) {
    auto found = scan.next(subject, search, PCRE2_NO_UTF_CHECK);
    if (!found) {
      if (found.error() != RegexFailure::limit) return std::unexpected(found.error());
      // Replacements made so far are kept, and the rest of the subject is copied unchanged after
      // the loop.
      out.limit_hit = true;
      break;
    }
    if (!found->has_value()) break;
    const RegexMatch& m = **found;
    out.text.append(subject, copied, m.begin() - copied);
    if (auto r = replacement(m)) {
      out.text += *r;
      if (replaced) ++*replaced;
    } else {
      // nullopt from the callback keeps the matched text, and the match is not counted in
      // `replaced`.
      out.text += m.text();
    }
    copied = m.end();
    search = m.end();
    // An empty match does not move the search on, so one whole character is copied and stepped
    // over; otherwise the same match would be found forever.
    if (m.begin() == m.end()) {
      if (m.end() == subject.size()) break;
      const std::size_t n = utf8_length(static_cast<unsigned char>(subject[m.end()]));
      out.text.append(subject, m.end(), n);
      copied = search = m.end() + n;
    }
  }
  out.text.append(subject, copied);
  return out;
}

std::size_t Regex::capture_count() const {
  std::uint32_t n = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
  // PCRE2 expects a name ending in a zero byte, which a string_view does not promise.
  const std::string z(name);
  int n = pcre2_substring_number_from_name(compiled_->code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
  // Negative for an unknown name, and also for a name shared by several groups.
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

}  // namespace core
