/*
 * Turns the text of one server response into a Response, and the data of a FETCH into a tree of
 * Value nodes. parse_response splits off the leading words and hands a FETCH tail to parse_values,
 * which drives Reader, a recursive cursor over the text. fetch_record later walks that tree as
 * name and value pairs and picks out what a FetchRecord holds. The results own copies of their
 * bytes, so the input need not outlive them. The date conversion at the end stands apart and works
 * on a plain string.
 */
#include "email_imap/imap_response.h"

#include <array>
#include <charconv>

#include "core/text.h"

namespace email_imap {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps ASCII letters only, independent of the locale, and leaves other bytes as they are.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

std::optional<std::uint32_t> to_u32(std::string_view s) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit n, so the from_chars
  // result needs no check. The range test then passes 4294967295 and refuses 4294967296.
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Atom characters of a server response, liberal: anything but the delimiters below. Backslash
// and brackets stay in atoms (\Seen, BODY[...]).
bool atom_char(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and fail the comparison; the cast
  // lets them stay in atoms.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && c != '(' && c != ')' && c != '{' && c != '"';
}

// A cursor over text it does not own, so that text must outlive it. On success each parsing method
// leaves pos_ just past what it read; after an error the position means nothing and the reader is
// dropped.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return pos_ >= s_.size(); }

  void skip_spaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  // The first byte selects the form, and lists recurse with depth + 1. The outermost list has
  // depth 0, so 32 nested lists pass and the 33rd fails, which bounds the stack.
  core::Result<Value> value(std::size_t depth) {
    if (done()) return core::fail("value expected");
    char c = s_[pos_];
    if (c == '(') {
      if (depth >= kMaxNesting) return core::fail("lists nested too deeply");
      ++pos_;
      Value list;
      list.kind = Value::Kind::list;
      for (;;) {
        // Spaces between items are optional, as in an address list "((...)(...))", where one item
        // directly follows another.
        skip_spaces();
        if (done()) return core::fail("unterminated list");
        if (s_[pos_] == ')') {
          ++pos_;
          return list;
        }
        list.items.push_back(TRY(value(depth + 1)));
      }
    }
    if (c == '"') return quoted();
    if (c == '{') return literal();
    // Reached only outside a list, since the loop above consumes the bracket that closes one.
    if (c == ')') return core::fail("unexpected )");
    return atom();
  }

 private:
  core::Result<Value> quoted() {
    ++pos_;
    Value v;
    v.kind = Value::Kind::string;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\r' || c == '\n') return core::fail("line break in quoted string");
      // The backslash is dropped and the byte after it kept, so an escaped quote does not end the
      // string. A backslash as the very last byte leaves the string unterminated.
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        c = s_[pos_++];
      }
      v.text.push_back(c);
    }
    return core::fail("unterminated quoted string");
  }

  // Reads "{5}", CRLF and five bytes: the size is 5, pos_ moves past the bracket and the CRLF, and
  // the next five bytes become the text unexamined, so quotes, brackets or line breaks in them
  // have no meaning.
  core::Result<Value> literal() {
    std::size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) return core::fail("unterminated literal size");
    std::string_view digits = s_.substr(pos_ + 1, close - pos_ - 1);
    // "{5+}" is the non-synchronizing form of a literal and has the same size.
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    auto size = to_u32(digits);
    if (!size) return core::fail("bad literal size");
    pos_ = close + 1;
    if (s_.substr(pos_, 2) != "\r\n") return core::fail("literal size not followed by CRLF");
    pos_ += 2;
    // Compares with what remains instead of adding to pos_, so a huge size cannot overflow.
    if (*size > s_.size() - pos_) return core::fail("literal longer than the response");
    Value v;
    v.kind = Value::Kind::string;
    v.text.assign(s_.substr(pos_, *size));
    pos_ += *size;
    return v;
  }

  core::Result<Value> atom() {
    Value v;
    v.kind = Value::Kind::atom;
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Tested before atom_char, which would accept the bracket but then stop at the space in
      // BODY[HEADER.FIELDS (FROM)]. The loop goes on after the section, so a suffix like "<0>"
      // joins the same atom.
      if (c == '[') {
        // A section: everything up to the closing bracket belongs to the atom.
        std::size_t close = s_.find(']', pos_);
        if (close == std::string_view::npos) return core::fail("unterminated [");
        std::string_view inner = s_.substr(pos_, close - pos_);
        if (inner.find_first_of("\r\n") != std::string_view::npos) return core::fail("line break in section");
        pos_ = close + 1;
        continue;
      }
      if (!atom_char(c)) break;
      ++pos_;
    }
    // A byte such as a stray CR starts no value and leaves pos_ unmoved. Without this error the
    // loops collecting values would never advance.
    if (pos_ == start) return core::fail("atom expected");
    v.text.assign(s_.substr(start, pos_ - start));
    // Only an unquoted NIL, in any letter case, means no value; a quoted "NIL" stays a string.
    if (core::ascii_iequals(v.text, "NIL")) {
      v.kind = Value::Kind::nil;
      v.text.clear();
    }
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The first space-delimited word of `s` and the rest after one space.
std::pair<std::string_view, std::string_view> word(std::string_view s) {
  // Just one space is removed, so after a double space the next word comes out empty and callers
  // can refuse it.
  std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

// Keeps NIL apart from an empty string: the first gives none, the second an empty text. A list
// where a string belongs also gives none.
std::optional<std::string> nstring(const Value& v) {
  if (v.kind == Value::Kind::nil) return std::nullopt;
  if (v.kind == Value::Kind::list) return std::nullopt;
  return v.text;
}

std::optional<Envelope> envelope(const Value& v) {
  // (date subject from sender reply-to to cc bcc in-reply-to message-id)
  if (v.kind != Value::Kind::list || v.items.size() < 3) return std::nullopt;
  Envelope e;
  e.subject = nstring(v.items[1]);
  const Value& from = v.items[2];
  if (from.kind == Value::Kind::list) {
    // An address is (name route mailbox host); the route at index 1 is not used. Entries of
    // another shape are skipped without losing the rest.
    for (const Value& a : from.items) {
      if (a.kind != Value::Kind::list || a.items.size() < 4) continue;
      e.from.push_back({nstring(a.items[0]), nstring(a.items[2]), nstring(a.items[3])});
    }
  }
  return e;
}

}  // namespace

core::Result<std::vector<Value>> parse_values(std::string_view text) {
  Reader r(text);
  std::vector<Value> out;
  for (;;) {
    r.skip_spaces();
    if (r.done()) return out;
    out.push_back(TRY(r.value(0)));
  }
}

core::Result<Response> parse_response(std::string_view line) {
  Response resp;
  if (line.empty()) return core::fail("empty response");
  if (line[0] == '+') {
    resp.kind = Response::Kind::continuation;
    // Drops the plus sign and one space if present: "+ go" gives "go", and a lone "+" gives an
    // empty text.
    resp.text.assign(line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1));
    return resp;
  }
  auto [tag, rest] = word(line);
  if (tag.empty()) return core::fail("missing tag");
  if (tag == "*") {
    resp.kind = Response::Kind::untagged;
    auto [first, after] = word(rest);
    if (first.empty()) return core::fail("missing keyword");
    // A leading digit marks the numbered form: "* 12 EXISTS" gives number 12 and keyword EXISTS.
    // Otherwise the first word is itself the keyword.
    if (is_digit(first[0])) {
      resp.number = to_u32(first);
      if (!resp.number) return core::fail("bad message number");
      auto [kw, tail] = word(after);
      if (kw.empty()) return core::fail("missing keyword");
      resp.keyword = upper(kw);
      resp.text.assign(tail);
      if (resp.keyword == "FETCH") {
        auto values = TRY(parse_values(tail));
        if (values.size() != 1 || values[0].kind != Value::Kind::list)
          return core::fail("FETCH data is not one list");
        resp.fetch = std::move(values[0]);
      }
      return resp;
    }
    resp.keyword = upper(first);
    resp.text.assign(after);
    return resp;
  }
  // Any first word other than "*" must be a tag; whether it belongs to the current command is for
  // the caller to compare.
  for (char c : tag)
    if (!atom_char(c)) return core::fail("bad tag");
  resp.kind = Response::Kind::tagged;
  resp.tag.assign(tag);
  auto [status, text] = word(rest);
  resp.keyword = upper(status);
  if (resp.keyword != "OK" && resp.keyword != "NO" && resp.keyword != "BAD")
    return core::fail("tagged response without status");
  resp.text.assign(text);
  return resp;
}

core::Result<FetchRecord> fetch_record(const Value& list) {
  if (list.kind != Value::Kind::list) return core::fail("FETCH data is not a list");
  // An even count is also what makes reading item i + 1 in the loop valid.
  if (list.items.size() % 2 != 0) return core::fail("FETCH attribute without value");
  FetchRecord rec;
  for (std::size_t i = 0; i < list.items.size(); i += 2) {
    const Value& name = list.items[i];
    const Value& value = list.items[i + 1];
    if (name.kind != Value::Kind::atom) return core::fail("FETCH attribute name expected");
    if (core::ascii_iequals(name.text, "UID")) {
      if (value.kind != Value::Kind::atom) return core::fail("bad UID");
      // Strictness differs by attribute: a bad UID fails the record, an unusable envelope becomes
      // none, and a date that is not a string is left out. If a name repeats, a later usable value
      // replaces the earlier one.
      rec.uid = to_u32(value.text);
      if (!rec.uid) return core::fail("bad UID");
    } else if (core::ascii_iequals(name.text, "ENVELOPE")) {
      rec.envelope = envelope(value);
    } else if (core::ascii_iequals(name.text, "INTERNALDATE")) {
      if (value.kind == Value::Kind::string) rec.internal_date = value.text;
    }
  }
  return rec;
}

std::optional<std::string> internal_date_rfc3339(std::string_view d) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly " d".
  std::string day;
  // Each accepted length yields a two-character day and the same 24-byte remainder, so the fixed
  // offsets below fit all of them: " 7-Jul-..." and "7-Jul-..." both give "07".
  if (d.size() == 26 && d[0] == ' ') {
    day = std::string("0") + d[1];
    d.remove_prefix(2);
  } else if (d.size() == 26) {
    day.assign(d.substr(0, 2));
    d.remove_prefix(2);
  } else if (d.size() == 25) {
    day = std::string("0") + d[0];
    d.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  // d is now "-Mon-yyyy hh:mm:ss +zzzz" (24 bytes)
  static constexpr std::array<std::string_view, 12> kMonths = {
      "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (d[0] != '-' || d[4] != '-' || d[9] != ' ' || d[12] != ':' || d[15] != ':' || d[18] != ' ')
    return std::nullopt;
  std::string mon = upper(d.substr(1, 3));
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == mon) month = static_cast<int>(i) + 1;
  if (month == 0) return std::nullopt;
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (!is_digit(c)) return false;
    return true;
  };
  std::string_view year = d.substr(5, 4), hh = d.substr(10, 2), mm = d.substr(13, 2),
                   ss = d.substr(16, 2), zone = d.substr(19, 5);
  // Must precede num, which subtracts '0' from each character without checking it.
  if (!digits(day) || !digits(year) || !digits(hh) || !digits(mm) || !digits(ss)) return std::nullopt;
  if ((zone[0] != '+' && zone[0] != '-') || !digits(zone.substr(1))) return std::nullopt;
  auto num = [](std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
  };
  int dd = num(day), y = num(year);
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table holds 29 for February, and other years lower it: 1900 gets 28 days, 2000 gets 29.
  int month_days = (month == 2 && !leap) ? 28 : kDays[static_cast<std::size_t>(month - 1)];
  // Second 60 is accepted for leap seconds.
  if (dd < 1 || dd > month_days || num(hh) > 23 || num(mm) > 59 || num(ss) > 60 ||
      num(zone.substr(1, 2)) > 23 || num(zone.substr(3, 2)) > 59)
    return std::nullopt;
  std::string out;
  out.reserve(25);
  out.append(year).push_back('-');
  // The month is the one field rebuilt from a number, so it needs its own padding: 7 becomes "07".
  if (month < 10) out.push_back('0');
  out.append(std::to_string(month)).push_back('-');
  out.append(day).push_back('T');
  out.append(hh).push_back(':');
  out.append(mm).push_back(':');
  out.append(ss);
  out.push_back(zone[0]);
  out.append(zone.substr(1, 2)).push_back(':');
  out.append(zone.substr(3, 2));
  return out;
}

}  // namespace email_imap
