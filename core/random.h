#pragma once
// Random bytes from the kernel's CSPRNG, and their hexadecimal form (base64 is base64.h).
//  - random_fill, random_bytes and random_u64 use getrandom(2); they never fail: when the
//    kernel cannot give random bytes the process aborts, as nothing sensible can follow.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Fills `out` with cryptographically secure random bytes.
void random_fill(std::span<std::byte> out);

// `n` cryptographically secure random bytes.
std::string random_bytes(std::size_t n);

// A cryptographically secure random 64-bit value.
std::uint64_t random_u64();

// Two lower-case hexadecimal digits per byte: "\x01\xab" gives "01ab".
std::string hex_lower(std::string_view bytes);

}  // namespace core
