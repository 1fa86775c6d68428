#pragma once
// UTF-8 and Unicode text helpers.
//  - Decoding is strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
//    above U+10FFFF.
//  - Lossy decoding replaces every maximal subpart of an ill-formed subsequence by one
//    U+FFFD (the Unicode and WHATWG practice).
//  - White space is the Unicode White_Space property.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with valid sequences kept and each maximal subpart of an ill-formed subsequence
// replaced by one U+FFFD: "\xF0\x9F\x98" (truncated) gives one, "\xC0\xAF" two,
// "\xED\xA0\x80" (a surrogate) three.
std::string decode_lossy(std::string_view bytes);

// The scalar value that starts at byte `pos` of `text` (pos < text.size()), moving `pos` past
// it. A maximal ill-formed subpart reads as one U+FFFD, as decode_lossy counts it.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The scalar value of a text that is exactly one well-formed scalar value; none otherwise.
std::optional<char32_t> single_scalar(std::string_view text);

// Appends the UTF-8 form of `c`, a scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property: U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A,
// 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t c);

// `text` without White_Space code points at either end. The text is read as UTF-8; bytes
// that do not decode are not white space and stop the trimming. The result views `text`.
std::string_view trim(std::string_view text);

// `text` without White_Space code points at its start; otherwise as trim.
std::string_view trim_start(std::string_view text);

// True when `text` is empty after trim.
bool is_blank(std::string_view text);

// The first `n` Unicode scalar values of the UTF-8 text (all of it when shorter); never
// cuts inside a sequence. In invalid input each maximal ill-formed subpart counts as one.
std::string_view cut_scalars(std::string_view text, std::size_t n);

// How many Unicode scalar values the UTF-8 text holds (each maximal ill-formed subpart counts
// as one).
std::size_t count_scalars(std::string_view text);

// The UTF-16 code units of valid UTF-8 text, as a page's JavaScript counts its length: two for a
// scalar value beyond U+FFFF.
std::size_t utf16_units(std::string_view text);

// `bytes` without the incomplete UTF-8 sequence that cutting a text at a byte count can leave
// at its end; anything else, ill-formed bytes included, stays as it is.
std::string_view drop_cut_sequence(std::string_view bytes);

// The last `n` Unicode scalar values (all of the text when shorter), counted as cut_scalars
// counts them.
std::string_view last_scalars(std::string_view text, std::size_t n);

// The fields of a line of a tool's tabular output: the runs of bytes between spaces and tabs
// ("  a\tb  c" gives "a", "b", "c"). The fields view `line`.
std::vector<std::string_view> split_fields(std::string_view line);

// The parts with `separator` between each two: {"a", "b"} and ", " give "a, b".
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// An optional number in a log line: "Some(12)", or "None" without one.
template <std::integral T>
std::string some_or_none(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// A whole text of an optional sign ('+' or '-') and decimal digits, within 64 bits; none for
// anything else (white space, an exponent, a second sign, an empty text).
std::optional<std::int64_t> parse_int64(std::string_view text);

// The quoted form used in log lines: between double quotes, with `"` as \", `\` as \\,
// tab, CR, LF and NUL as \t, \r, \n, \0, and every other non-printable code point (general
// category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs but U+0020) as \u{hex} in lower case without
// leading zeros. Invalid UTF-8 is decoded lossily first; U+FFFD is printable.
std::string quote_for_log(std::string_view text);

// Outside input quoted in an error text: as it stands up to kEchoLimit bytes; longer, its
// first bytes (never cutting inside a UTF-8 sequence) and the marker "… (<n> bytes)", so a
// huge input cannot make a huge error.
inline constexpr std::size_t kEchoLimit = 256;
std::string cut_for_echo(std::string_view input);

// A-Z mapped to a-z, every other byte kept: for protocol text (hosts, paths, keywords) where
// only ASCII letters fold.
std::string ascii_lower(std::string_view text);

// Equal with ASCII letters compared without case, every other byte exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// ICU's full lower-case mapping in the root locale ("İ" becomes "i̇", "ẞ" becomes "ß").
// Ill-formed bytes are decoded lossily first.
std::string to_lower(std::string_view text);

// ICU's full upper-case mapping in the root locale ("ß" becomes "SS", "ﬁ" becomes "FI").
// Ill-formed bytes are decoded lossily first.
std::string to_upper(std::string_view text);

}  // namespace core
