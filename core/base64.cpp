#include "core/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace core {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decoding table of the standard alphabet: the 6-bit value, or -1.
constexpr std::array<signed char, 256> make_decode_table() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStandard[i])] = static_cast<signed char>(i);
  return table;
}
constexpr std::array<signed char, 256> make_url_decode_table() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kUrlSafe[i])] = static_cast<signed char>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();
constexpr auto kUrlDecode = make_url_decode_table();

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  // Whole groups go straight into a buffer of their final size: files of tens of MiB pass here.
  const std::size_t groups = bytes.size() / 3;
  std::string out(groups * 4, '\0');
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  for (std::size_t g = 0; g < groups; ++g, in += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  const std::size_t i = groups * 3;
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_unpadded(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string> base64_decode(std::string_view text) {
  // Foreign characters first: a line break explains a wrong length better than the length.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (kDecode[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=')
      return fail(fmt::format("invalid base64: {} at offset {} is not in the alphabet", describe(text[i]), i));
  if (text.size() % 4 != 0)
    return fail(fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;

  // Every data character carries 6 bits; the bytes they make fill a buffer of that size.
  std::string out(data_chars * 6 / 8, '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    int v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0)  // only '=' is left
      return fail(fmt::format("invalid base64: padding '=' at offset {} is not at the end", i));
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>(acc >> bits & 0xff);
    }
  }
  // What is left over are the unused low bits of the last character: 2 bits with one '=',
  // 4 with two.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail(fmt::format("invalid base64: non-zero padding bits in the character at offset {}",
                            data_chars - 1));
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (kUrlDecode[static_cast<unsigned char>(text[i])] < 0)
      return fail(fmt::format("invalid base64url: {} at offset {} is not in the alphabet", describe(text[i]), i));
  // Without padding a group of four may end after two or three characters, never after one.
  if (text.size() % 4 == 1)
    return fail(fmt::format("invalid base64url: length {} leaves a lone character", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6 | static_cast<std::uint32_t>(kUrlDecode[static_cast<unsigned char>(c)])) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail(fmt::format("invalid base64url: non-zero padding bits in the character at offset {}",
                            text.size() - 1));
  return out;
}

}  // namespace core
