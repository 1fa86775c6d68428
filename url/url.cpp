/*
 * Parses absolute URLs with the URL Standard's state machine and writes them back in normal form.
 * parse() cleans the input, then walks it byte by byte, collecting text in a buffer and moving
 * finished parts into a Url. Host text goes to parse_host(), which hands bracketed text to ipv6(),
 * encodes the host of a non-special scheme, and turns any other into an ASCII domain or, when its
 * last label is numeric, an IPv4 address. Parts are stored already encoded, so href() only joins
 * them. The first error ends the parse, and no partial Url is returned.
 */
#include "url/url.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <array>
#include <cstddef>

#include "core/text.h"

namespace url {
namespace {

// The parser walks bytes: every code point above U+007E is percent-encoded by each encode
// set, so encoding the bytes of its UTF-8 form one by one gives the same result.
using Set = bool (*)(unsigned char);

// Takes in every byte from 0x7F up, and so each byte of a non-ASCII character. The larger sets
// below build on it.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Holds the separators of the authority, so a ':' or '@' inside a name or password cannot be taken
// for one when the URL is read again. The range '[' to ']' includes the backslash.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

// No set contains '%', so escapes already in the input pass through unchanged: "%41" stays "%41"
// and does not become "%2541".
void encode_into(std::string& out, unsigned char c, Set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (!set(c)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  for (unsigned char c : text) encode_into(out, c, set);
  return out;
}

// These tests take int so that the parsers can pass -1, their mark for the end of input, which
// matches none of them.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after percent-decoding, so a '%' here is one that began no valid escape or came out of
// one, as in "%2541", which decodes to "%41".
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ICU reports hyphen placement and DNS lengths whatever the options; the URL Standard turns
// those checks off, so exactly these bits do not count.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Opened once on first use and shared for the rest of the run; if that fails, the null is kept and
// later names that need IDNA are refused.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// UTS #46 ToASCII of valid UTF-8.
core::Result<std::string> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4))
    return core::fail("invalid international domain name");
  std::string out(domain.size() * 2 + 64, '\0');
  // When the buffer is too small, ICU reports the length it needs, so a second attempt with
  // exactly that size is enough.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
      return core::fail("invalid international domain name");
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return core::fail("invalid international domain name");
}

// ---- IPv4 ----------------------------------------------------------------------------------

// The value of one dotted part; nullopt on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // "0x" on its own leaves no digits and counts as 0. A leading zero means octal, so "010" is 8
  // and "08" is refused.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix != 16 && is_digit(c) && c - '0' < radix) digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Saturate: anything this large fails the range checks anyway.
    if (value > (UINT64_MAX >> 5)) value = UINT64_MAX >> 5;
    else value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// The answer has at least one part, even for empty text, so callers may use back() at once; "a."
// gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i)
    if (i == in.size() || in[i] == '.') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // A label such as "09" is no valid octal number, yet it must count as numeric here, so that the
  // host is refused as an IPv4 address and not accepted as a domain.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

core::Result<std::string> ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return core::fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return core::fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return core::fail("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave: with 2 parts the limit is 1 << 24,
  // with 4 it is 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return core::fail("invalid IPv4 address");
  // For "0x7f.1" the numbers are 127 and 1, and 1 + (127 << 24) gives 127.0.0.1.
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// ---- IPv6 ----------------------------------------------------------------------------------

core::Result<std::string> ipv6(std::string_view in) {
  // Pieces are stored from the left as they are read; index is the next free one and compress is
  // the index just behind the "::", or -1 without one.
  std::array<std::uint16_t, 8> address{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const auto bad = core::fail("invalid IPv6 address");
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++index;
  }
  while (at(p) != -1) {
    if (index == 8) return bad;
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      // The "::" takes up one zero piece itself, which is why index moves on here.
      compress = ++index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      // The digits just read were the first number of an embedded IPv4 address; go back and read
      // them as decimal.
      p -= length;
      if (index > 6) return bad;
      int seen = 0;
      while (at(p) != -1) {
        int ipv4_part = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad;
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          if (ipv4_part == -1) ipv4_part = n;
          else if (ipv4_part == 0) return bad;
          else ipv4_part = ipv4_part * 10 + n;
          if (ipv4_part > 255) return bad;
          ++p;
        }
        address[static_cast<std::size_t>(index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(index)] * 0x100 + ipv4_part);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    address[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
    ++index;
  }
  // Moves the pieces read after "::" to the right end, last one first, so that zeros fill the gap.
  // For "::1" the 1 is in piece 1 with compress 1 and index 2, so one swap brings it to piece 7.
  if (compress != -1) {
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(index)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return bad;
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // best_len starts at 1 and must be exceeded, so a lone zero is written out and the earlier of
  // two equal runs wins: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- paths ---------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || core::ascii_iequals(s, "%2e"); }
// Escaped dots must count, since the parser leaves "%2e" in the path undecoded and "%2e%2e" would
// otherwise survive as a name.
bool double_dot(std::string_view s) {
  return s == ".." || core::ascii_iequals(s, ".%2e") || core::ascii_iequals(s, "%2e.") ||
         core::ascii_iequals(s, "%2e%2e");
}
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

void shorten(Url& u) {
  if (u.scheme == "file" && u.path.size() == 1 && normalized_drive_letter(u.path[0])) return;
  if (!u.path.empty()) u.path.pop_back();
}

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
  authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// Leading and trailing C0 controls and spaces go, and every tab and line break inside.
std::string preprocess(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "ftp") return 21;
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path[0];
  } else {
    // Without a host, a path that begins with an empty segment would be written as "//" and read
    // back as an authority; the "/." prevents that.
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // A blob URL takes its origin from the URL in its path. Only http and https are followed, so the
  // recursion is one level deep.
  if (scheme == "blob") {
    if (!opaque_path || path.empty()) return "null";
    auto inner = parse(path[0]);
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return "null";
    return inner->origin();
  }
  if (!special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

// ---- domains -------------------------------------------------------------------------------

namespace {

// The URL Standard's domain to ASCII (not strict): UTS #46 processing, non-transitional, with
// the Bidi and ContextJ checks; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
core::Result<std::string> domain_to_ascii(const std::string& domain) {
  // The common case needs no IDNA: plain ASCII without a label that claims to be Punycode.
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  for (auto label : split_dots(domain))
    plain = plain && !(label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                       label[3] == '-');
  std::string ascii;
  if (plain) {
    for (char c : domain) ascii += lower(c);
  } else {
    ascii = TRY(uts46_to_ascii(domain));
  }
  if (ascii.empty()) return core::fail("invalid host");
  return ascii;
}

}  // namespace

// opaque is true for schemes that are not special: their host is checked and encoded, but neither
// decoded nor lowercased nor read as a number.
core::Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return core::fail("invalid IPv6 address");
    return ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return core::fail("invalid host");
    return encode(input, c0_control_set);
  }
  // Decoding can produce bytes that are not UTF-8; they are replaced first because the IDNA step
  // expects valid text.
  const std::string ascii = TRY(domain_to_ascii(core::decode_lossy(percent_decode(input))));
  // Checked on the final form, because escapes and IDNA mapping can bring in separators that the
  // raw text did not show: "a%2Fb" decodes to "a/b" and is refused.
  for (unsigned char c : ascii)
    if (forbidden_domain(c)) return core::fail("invalid host");
  if (ends_in_number(ascii)) return ipv4(ascii);
  return ascii;
}

core::Result<Url> parse(std::string_view raw) {
  const std::string input = core::decode_lossy(preprocess(raw));
  Url u;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = input.size();
  auto remaining_starts = [&](std::size_t p, char c) { return p + 1 < n && input[p + 1] == c; };

  // Runs to n inclusive, so the states also see the end, as -1. A state that does --p hands the
  // same byte to the next state, since the loop's ++p undoes it. The index cannot wrap, because
  // the scheme and its ':' come before any step back.
  for (std::size_t p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : -1;  // -1: end of input
    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c)) return core::fail("missing scheme");
        buffer += lower(static_cast<char>(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          u.scheme = std::move(buffer);
          buffer.clear();
          if (u.scheme == "file") {
            state = State::file;
          } else if (u.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts(p, '/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            // The whole path is one string kept in path[0], as for "mailto:a@b"; the element must
            // exist before the next state appends to it.
            u.opaque_path = true;
            u.path.assign(1, "");
            state = State::opaque_path;
          }
        } else {
          return core::fail("missing scheme");
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // This '@' shows that the earlier one belonged to the credentials, so it is put back in
          // encoded form: in "a@b@h" the user name becomes "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? u.password : u.username, b, userinfo_set);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (u.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return core::fail("missing host");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return core::fail("missing host");
          u.host = TRY(parse_host(buffer, !u.special()));
          buffer.clear();
          state = State::port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (u.special() && c == '\\')) {
          --p;
          if (u.special() && buffer.empty()) return core::fail("missing host");
          u.host = TRY(parse_host(buffer, !u.special()));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (u.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits cannot overflow the sum.
              if (port > 65535) return core::fail("invalid port");
            }
            if (default_port(u.scheme) == port) u.port.reset();
            else u.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return core::fail("invalid port");
        }
        break;

      case State::file:
        u.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            u.host = "";
            state = State::path_start;
          } else {
            std::string host = TRY(parse_host(buffer, false));
            if (host == "localhost") host.clear();
            u.host = std::move(host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (u.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u.query = "";
          state = State::query;
        } else if (c == '#') {
          u.fragment = "";
          state = State::fragment;
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (u.special() && c == '\\');
        if (c == -1 || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten(u);
            // A dot segment at the end still names a directory, so an empty segment keeps the
            // final slash: "/a/b/.." becomes "/a/".
            if (!slash) u.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) u.path.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive, and "C|" is stored as "C:",
            // the form shorten() recognises.
            if (u.scheme == "file" && u.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            u.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            u.query = "";
            state = State::query;
          } else if (c == '#') {
            u.fragment = "";
            state = State::fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          u.query = "";
          state = State::query;
        } else if (c == '#') {
          u.fragment = "";
          state = State::fragment;
        } else if (c == ' ' && (remaining_starts(p, '?') || remaining_starts(p, '#'))) {
          // A space right before '?' or '#' is escaped; others inside an opaque path stay as they
          // are, as the control set does not hold ' '.
          u.path[0] += "%20";
        } else if (c != -1) {
          encode_into(u.path[0], static_cast<unsigned char>(c), c0_control_set);
        }
        break;

      case State::query:
        if (c == '#' || c == -1) {
          *u.query += encode(buffer, u.special() ? special_query_set : query_set);
          buffer.clear();
          if (c == '#') {
            u.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        // The states that lead here have set u.fragment, so the dereference holds. A further '#'
        // is ordinary text by now.
        if (c != -1) encode_into(*u.fragment, static_cast<unsigned char>(c), fragment_set);
        break;
    }
  }
  return u;
}

}  // namespace url
