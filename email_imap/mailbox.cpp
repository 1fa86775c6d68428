/*
 * Checks mailbox text typed as an address or as a name with an address, and builds a complete
 * plain-text mail message. read_mailbox produces the Mailbox that header_mailbox later writes into
 * the From and To headers. build_message first normalises the line ends of the body, lets
 * choose_encoding judge the result, then writes the headers and the body in that encoding. The
 * helpers share no state, but the split lines are views into a string that build_message holds and
 * must keep unchanged while they are in use.
 */
#include "email_imap/mailbox.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace email_imap {
namespace {

constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxPlainSubject = 900;  // keeps "Subject: " + value within 998
constexpr std::size_t kMaxLine = 998;
constexpr std::size_t kQpLine = 76;

// Bytes from 0x80 up are not counted as controls, so UTF-8 names get through.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The dot is absent on purpose: dot_atom decides where one may stand.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Dots may only separate non-empty parts, so ".a", "a." and "a..b" all fail. Quoted local parts
// are not accepted, as the quote is no atext character.
bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool ldh_domain(std::string_view s) {
  // The bracketed form is checked for its characters only, not for being a real address; "[]"
  // fails because something must stand between the brackets.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    for (char c : s.substr(1, s.size() - 2)) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F || c == '[' || c == ']' || c == '\\') return false;
    }
    return s.size() > 2;
  }
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels fail, which rules out a leading, doubled or trailing dot. Names with non-ASCII
    // letters fail in the loop below, so they have to arrive in their ASCII form.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Tab, CR and LF count as unprintable too, which sends any header text containing them to the
// encoded form.
bool printable_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  // One or two bytes remain, padded with zero bits and then '=': "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (i < in.size()) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// UTF-8 "B" encoded words of at most 45 input bytes each (75 characters with the wrapper),
// cut only between characters, joined by folding white space.
std::string encoded_words(std::string_view text) {
  // A multiple of three, so a full chunk needs no padding: 45 bytes give 60 characters, and the
  // wrapper adds 12 for a total of 72.
  constexpr std::size_t kChunk = 45;
  std::string out;
  while (!text.empty()) {
    // The cut moves back while the byte after it is a UTF-8 continuation byte. With a two-byte
    // character at offsets 44 and 45, n drops from 45 to 44 and the character starts the next
    // word. Stopping at 1 guarantees progress on malformed text.
    std::size_t n = std::min(kChunk, text.size());
    while (n < text.size() && n > 1 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // Readers drop the white space between adjacent encoded words, so the fold adds no space to
    // the decoded text.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?";
    out += base64(text.substr(0, n));
    out += "?=";
    text.remove_prefix(n);
  }
  return out;
}

// The body with every line end (CRLF, LF or a lone CR) written as CRLF, split into lines.
std::vector<std::string_view> lines(std::string_view body, std::string& storage) {
  storage.clear();
  storage.reserve(body.size() + body.size() / 16);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      // Skips the LF of a CRLF pair so that it does not count as a second line end.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      storage += "\r\n";
    } else if (c == '\n') {
      storage += "\r\n";
    } else {
      storage += c;
    }
  }
  std::vector<std::string_view> out;
  // The views are taken only now that storage is complete, since growing it could move its buffer.
  // There is one line more than there are line ends: an empty body gives one empty line, and a
  // body ending in CRLF gives a last empty one.
  std::string_view s = storage;
  for (;;) {
    std::size_t end = s.find("\r\n");
    if (end == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, end));
    s.remove_prefix(end + 2);
  }
}

std::string quoted_printable(const std::vector<std::string_view>& body_lines) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t li = 0; li < body_lines.size(); ++li) {
    std::string_view line = body_lines[li];
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      // A space or tab at the end of a line is written as =20 or =09, because mail transports may
      // strip trailing white space.
      bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
      // An escape counts as three characters and is never split by a soft break. A line of 76
      // plain characters fits whole, since the last may take column 76; with 77, the break comes
      // after the 75th.
      std::size_t need = literal ? 1 : 3;
      // Leave room for the soft break's "=" unless this is the line's last character.
      if (width + need > (last ? kQpLine : kQpLine - 1)) {
        out += "=\r\n";
        width = 0;
      }
      if (literal) {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      width += need;
    }
    // No CRLF follows the last line; where the body ended in one, the empty last line has already
    // caused it to be written.
    if (li + 1 < body_lines.size()) out += "\r\n";
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  std::string encoded = base64(bytes);
  std::string out;
  // 76 is a multiple of four, so no base64 group is split across lines.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    if (i) out += "\r\n";
    out += encoded.substr(i, 76);
  }
  return out;
}

std::string rfc5322_date(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Fixed English names, as the mail date format requires whatever the locale; c_encoding numbers
  // Sunday as 0, matching the order here.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds down for times before 1970 too, so the time of day left over is never negative.
  // sys_seconds counts in UTC, hence the fixed +0000.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string out = kDays[weekday{day}.c_encoding()];
  out += ", " + two(static_cast<unsigned>(ymd.day())) + " " + kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " +
         std::to_string(static_cast<int>(ymd.year())) + " " + two(hms.hours().count()) + ":" +
         two(hms.minutes().count()) + ":" + two(static_cast<long>(hms.seconds().count())) + " +0000";
  return out;
}

}  // namespace

core::Result<Mailbox> read_mailbox(std::string_view text) {
  // Refusing control characters first keeps line breaks out of the name and address, which end up
  // in header lines.
  for (char c : text)
    if (is_control(static_cast<unsigned char>(c))) return core::fail(kInvalidInput);
  text = trim_spaces(text);
  Mailbox m;
  std::string_view addr = text;
  std::size_t lt = text.find('<'), gt = text.find('>');
  if (lt != std::string_view::npos || gt != std::string_view::npos) {
    // Accepts exactly one pair of brackets, with the closing one as the last character. Brackets
    // inside a quoted name count as well, so such a name is refused.
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt || gt + 1 != text.size() ||
        text.find('<', lt + 1) != std::string_view::npos || text.find('>', gt + 1) != std::string_view::npos)
      return core::fail(kUnbalancedAngleBracket);
    std::string_view name = trim_spaces(text.substr(0, lt));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
      for (std::size_t i = 0; i < name.size(); ++i) {
        // Undoes the quoting, so the name is stored as plain text and header_mailbox can escape it
        // afresh. A lone backslash at the end is kept.
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        m.name += name[i];
      }
    } else {
      m.name.assign(name);
    }
    addr = trim_spaces(text.substr(lt + 1, gt - lt - 1));
  }
  // Which '@' is taken matters only for the error text: with two of them the part before the last
  // contains one, and dot_atom refuses it.
  std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size()) return core::fail(kMissingDomainOrUser);
  if (addr.size() > kMaxAddress) return core::fail(kInvalidInput);
  if (!dot_atom(addr.substr(0, at))) return core::fail(kInvalidUser);
  if (!ldh_domain(addr.substr(at + 1))) return core::fail(kInvalidDomain);
  m.address.assign(addr);
  return m;
}

std::string header_mailbox(const Mailbox& m) {
  // The address is written as it stands, so it relies on the checks in read_mailbox.
  if (m.name.empty()) return m.address;
  std::string out;
  // ASCII names are always quoted, so commas and other special characters need no separate test.
  // Encoded words stay outside quotes, where they would not be decoded.
  if (printable_ascii(m.name)) {
    out += '"';
    for (char c : m.name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out = encoded_words(m.name);
  }
  return out + " <" + m.address + ">";
}

std::string encode_subject(std::string_view subject) {
  // A long ASCII subject is encoded too, because encoded words can be folded onto several lines.
  // Control characters also take that path, so a line break in the subject cannot begin a new
  // header.
  if (printable_ascii(subject) && subject.size() <= kMaxPlainSubject) return std::string(subject);
  return encoded_words(subject);
}

TransferEncoding choose_encoding(std::string_view body) {
  std::size_t high = 0, line = 0;
  bool long_line = false, nul = false;
  for (char c : body) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) ++high;
    if (u == 0) nul = true;
    if (c == '\r' || c == '\n') {
      // Either line-end byte resets the count, so only a 999th character without a break makes the
      // line too long.
      line = 0;
    } else if (++line > kMaxLine) {
      long_line = true;
    }
  }
  if (high == 0 && !long_line && !nul) return TransferEncoding::seven_bit;
  // Quoted-printable spends three characters on each high byte, so text rich in them goes to
  // base64: of 1000 bytes, 250 high ones still give quoted-printable, 251 give base64. Without
  // high bytes, a NUL or an overlong line gives quoted-printable.
  return high * 4 > body.size() ? TransferEncoding::base64 : TransferEncoding::quoted_printable;
}

core::Result<std::string> build_message(const Message& m, std::chrono::sys_seconds date) {
  std::string storage;
  auto body_lines = lines(m.body, storage);
  // Judges the normalised text, not m.body, because that is what will be sent.
  TransferEncoding encoding = choose_encoding(storage);
  std::string out;
  out.reserve(storage.size() * 4 / 3 + 512);
  out += "From: " + header_mailbox(m.from) + "\r\n";
  out += "To: " + header_mailbox(m.to) + "\r\n";
  out += "Subject: " + encode_subject(m.subject) + "\r\n";
  out += "Date: " + rfc5322_date(date) + "\r\n";
  if (encoding != TransferEncoding::seven_bit) {
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  switch (encoding) {
    case TransferEncoding::seven_bit:
      out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
      out += storage;
      break;
    case TransferEncoding::quoted_printable:
      out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
      out += quoted_printable(body_lines);
      break;
    case TransferEncoding::base64:
      out += "Content-Transfer-Encoding: base64\r\n\r\n";
      // Encodes the line ends along with the text, so they must already be CRLF here.
      out += base64_lines(storage);
      break;
  }
  // Ends the message with a line end without doubling one the body already has.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

}  // namespace email_imap
