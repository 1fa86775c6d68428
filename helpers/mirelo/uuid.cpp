/*
 * Makes UUID text from random bytes by masking in version and variant, then writing upper-case hex
 * with dashes.
 */
#include "helpers/mirelo/uuid.h"

#include <cctype>

#include "core/random.h"

namespace mirelo {

std::string newUUID() {
  std::string bytes = core::random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = core::hex_lower(bytes);
  std::string text;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // Positions count hex digits, which gives groups of 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
    text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
  }
  return text;
}

}  // namespace mirelo
