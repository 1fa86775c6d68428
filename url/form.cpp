/*
 * Reads and writes form-encoded text in single passes over its bytes. decode_form() cuts the text
 * into fields first and only then decodes each side through decode_part(), so an escaped '&' or
 * '=' stays data; unique_map() works on that decoded result. encode_form() goes the other way with
 * form_encode().
 */
#include "url/form.h"

#include "core/text.h"

namespace url {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_part(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Checked once all bytes are gathered, since one character can be spread over several escapes:
  // "%C3%A9" is a single é.
  return core::is_valid_utf8(bytes) ? bytes : core::decode_lossy(bytes);
}

}  // namespace

Target split_target(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

FormPairs decode_form(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view field = text.substr(0, amp);
    // Without a further '&' the rest is emptied, which ends the loop; substr(0, npos) above has
    // then taken the whole text as the field.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (field.empty()) continue;
    const auto eq = field.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(decode_part(field), std::string{});
    else
      pairs.emplace_back(decode_part(field.substr(0, eq)), decode_part(field.substr(eq + 1)));
  }
  return pairs;
}

std::optional<std::map<std::string, std::string>> unique_map(const FormPairs& pairs) {
  std::map<std::string, std::string> map;
  // emplace() leaves an existing name alone and reports false, so a repeated name is refused even
  // when both values are equal.
  for (const auto& [name, value] : pairs)
    if (!map.emplace(name, value).second) return std::nullopt;
  return map;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, because a negative char would make the shift below index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string encode_form(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace url
