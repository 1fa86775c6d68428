/*
 * Provides UTF-8 decoding, trimming, counting, cutting, quoting and case mapping, mostly on top of
 * a single decoder. decode_at reads one unit, either a scalar value or an ill-formed piece, and
 * the loops built on it advance by the unit's length, which is at least one byte, so they end and
 * agree on where units begin. The ASCII helpers and the field splitter work on bytes directly,
 * which is sound because bytes below 0x80 never occur inside a multi-byte sequence. Case mapping
 * goes through ICU with one map shared by all calls. Returned views point into the argument, so
 * the caller must keep that text alive.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoding step: a valid scalar value of `length` bytes, or, when `valid` is false,
// a maximal subpart of an ill-formed subsequence of `length` bytes (at least one).
struct Unit {
  // Holds 0xFFFD when `valid` is false. A correctly encoded U+FFFD gives the same number, so
  // callers must look at `valid` to tell the two apart.
  char32_t scalar;
  std::size_t length;
  bool valid;
};

// Decodes the unit that starts at `pos` (pos < bytes.size()).
Unit decode_at(std::string_view bytes, std::size_t pos) {
  // Plain char may be signed, and then bytes from 0x80 up would be negative and pass the ASCII
  // test below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t needed;           // continuation bytes after the lead
  unsigned char low = 0x80;     // allowed range of the first continuation byte
  unsigned char high = 0xBF;
  char32_t scalar;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlongs
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlongs
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};  // 80..C1, F5..FF never start a sequence
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < needed; ++k) {
    if (pos + length >= bytes.size()) return {0xFFFD, length, false};
    const unsigned char next = byte(pos + length);
    // The offending byte is not counted, so the next unit starts with it: E2 82 41 gives an
    // ill-formed unit of two bytes and then 'A'.
    if (next < low || next > high) return {0xFFFD, length, false};
    // Each continuation byte adds six bits. For E2 82 AC the lead leaves 0x2, then 0x82, then
    // 0x20AC.
    scalar = (scalar << 6) | (next & 0x3F);
    ++length;
    // The narrowed range applies to the first continuation byte only; later ones may be anything
    // from 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, length, true};
}

bool is_printable(char32_t c) {
  // Must come before the switch, which would reject U+0020 along with the other space separators.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[8];
  std::size_t n = 0;
  // Digits come out lowest first and are then copied in reverse: 0x1B is stored as 'b', '1' and
  // appended as "1b". The do-while makes zero give "0", and eight places hold a full 32-bit value.
  do {
    buffer[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(buffer[--n]);
}

}  // namespace

// The value is not checked: a surrogate would be written as three bytes that decode_at rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // The top four bits go into the lead, then six bits into each further byte: U+20AC becomes E2
    // 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const Unit unit = decode_at(text, pos);
  pos += unit.length;
  return unit.valid ? unit.scalar : char32_t{0xFFFD};
}

std::optional<char32_t> single_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Unit unit = decode_at(text, 0);
  // The length check turns away text after the first scalar, so a letter followed by a combining
  // accent gives none.
  if (!unit.valid || unit.length != text.size()) return std::nullopt;
  return unit.scalar;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Unit unit = decode_at(bytes, pos);
    if (!unit.valid) return false;
    pos += unit.length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: an ill-formed unit of one byte grows to the three bytes of the
  // replacement.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Unit unit = decode_at(bytes, pos);
    if (unit.valid) {
      out.append(bytes.substr(pos, unit.length));
    } else {
      out.append(kReplacement);
    }
    pos += unit.length;
  }
  return out;
}

// A fixed table, so the answer depends on neither the C locale nor ICU's data. Zero-width
// characters such as U+200B are not in it.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Unit unit = decode_at(text, begin);
    if (!unit.valid || !is_white_space(unit.scalar)) break;
    begin += unit.length;
  }
  // Reading forward keeps the units exactly as the decoder sees them; `end` follows the
  // last unit that is not white space.
  std::size_t end = begin;
  // For " a b " begin is 1; end becomes 2 after 'a', stays there over the inner space and becomes
  // 4 after 'b', giving "a b". In text that is all white space the loop does not run and the view
  // is empty.
  for (std::size_t pos = begin; pos < text.size();) {
    const Unit unit = decode_at(text, pos);
    pos += unit.length;
    if (!unit.valid || !is_white_space(unit.scalar)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Unit unit = decode_at(text, begin);
    if (!unit.valid || !is_white_space(unit.scalar)) break;
    begin += unit.length;
  }
  return text.substr(begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto same = [&](char x, char y) { return fold(x) == fold(y); };
  // The sizes are compared first because this form of std::equal reads as many bytes from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

std::string_view cut_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    // An `n` beyond the number of units just stops at the end of the text, so callers need not
    // count first.
    pos += decode_at(text, pos).length;
  }
  return text.substr(0, pos);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
  return count;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char ch : text) {
    // Every byte but a continuation byte starts a scalar value and counts once; a four-byte lead
    // counts once more. An ASCII letter followed by U+1F600 is five bytes and gives 1 + 2 = 3.
    if ((ch & 0xC0) != 0x80) ++units;
    if (ch >= 0xF0) ++units;  // a surrogate pair
  }
  return units;
}

std::string_view drop_cut_sequence(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Three steps back are enough, since an incomplete sequence has at most three of its four bytes.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // For 'a' E2 82 the lead is found at back = 2 and needs three bytes, so two are dropped and
    // 'a' remains. With AC present back is 3, the sequence is complete and nothing is cut.
    return length > back ? bytes.substr(0, n - back) : bytes;
  }
  return bytes;
}

std::string_view last_scalars(std::string_view text, std::size_t n) {
  const std::size_t total = count_scalars(text);
  // Returning here also keeps total - n below from wrapping around.
  if (total <= n) return text;
  return text.substr(cut_scalars(text, total - n).size());
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && blank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !blank(line[end])) ++end;
    // After trailing blanks `end` equals `at`, so no empty field is added.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);  // from_chars reads a minus itself, never a plus
  // A minus is stripped only when no plus came before it, so in "+-5" it stays among the digits
  // and is refused.
  const std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside 64 bits sets an error here. `text` still carries its minus, so the lowest
  // value, -9223372036854775808, parses without being negated.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string quote_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const Unit unit = decode_at(text, pos);
    const char32_t c = unit.valid ? unit.scalar : char32_t{0xFFFD};
    switch (c) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          out.append("\\u{");
          append_hex(out, static_cast<std::uint32_t>(c));
          out.push_back('}');
        }
    }
    pos += unit.length;
  }
  out.push_back('"');
  return out;
}

namespace {

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapping mapping) {
  // A root-locale case map is immutable once opened, so one serves every thread.
  static UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    // When ICU cannot open the map this stays null for the whole run, and map_case then returns
    // its input without changing case.
    return U_SUCCESS(status) ? m : nullptr;
  }();
  std::string input = is_valid_utf8(text) ? std::string(text) : decode_lossy(text);
  if (!map || input.empty()) return input;
  // Mapped text can be longer than its source, so this is a guess with some slack. Ten copies of
  // U+0390 take 20 bytes and get a buffer of 34, but their upper case needs 60: the first attempt
  // overflows and the second fits.
  std::string out(input.size() + input.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions do nothing when the status passed in is
    // already a failure.
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = mapping(map, out.data(), static_cast<int32_t>(out.size()), input.data(),
                        static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so one retry is enough.
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // Output that fills the buffer exactly leaves no room for a terminator; ICU reports that as a
    // warning, which does not count as a failure.
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return input;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

std::string to_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

std::string cut_for_echo(std::string_view input) {
  if (input.size() <= kEchoLimit) return std::string(input);
  // The marker takes at most 32 bytes: 3 for the ellipsis, 2 for " (", up to 20 digits and 7 for "
  // bytes)". With the limit at 256 that leaves 224. If a three-byte sequence starts at 223,
  // input[224] is a continuation byte and keep drops to 223, leaving the whole sequence out.
  std::size_t keep = kEchoLimit - 32;  // room for the marker within the limit
  // Back off continuation bytes so no sequence is cut.
  while (keep > 0 && (static_cast<unsigned char>(input[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}\u2026 ({} bytes)", input.substr(0, keep), input.size());
}

}  // namespace core
