#pragma once
// Base64 as RFC 4648 has it: the standard alphabet with '=' padding, or the URL-safe alphabet
// ('-' and '_' for '+' and '/') without padding. Decoding is strict: each byte string has
// exactly one accepted text.

#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// Standard alphabet, padded with '=' to a multiple of four characters: "fo" gives "Zm8=".
std::string base64_encode(std::string_view bytes);

// The exact inverse of base64_encode. Refuses, with an error naming the problem and its
// offset: a length that is not a multiple of four (padding is required), any character
// outside the standard alphabet (white space and line breaks included, and the URL-safe
// '-' and '_'), '=' anywhere but as the last one or two characters, and non-zero bits in
// the unused low bits of the last character before the padding (RFC 4648 section 3.5), so
// each byte string has exactly one accepted text. The empty text decodes to no bytes.
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5): "\xfb\xff" gives "-_8".
std::string base64url_unpadded(std::string_view bytes);

// The exact inverse of base64url_unpadded: URL-safe alphabet, no '=' and no white space, a
// length that is not 1 modulo 4, and zero unused low bits in the last character, so each
// byte string has exactly one accepted text. The empty text decodes to no bytes.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace core
