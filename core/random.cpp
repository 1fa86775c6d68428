/*
 * Fills memory from getrandom and writes bytes as hexadecimal; random_bytes and random_u64 hand
 * their storage to random_fill, which alone deals with short reads and errors.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace core {

void random_fill(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A call may deliver fewer bytes than asked, so the loop continues after those already
    // written.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  random_fill(std::as_writable_bytes(std::span<char>(out.data(), out.size())));
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  random_fill(std::as_writable_bytes(std::span<std::uint64_t, 1>(&v, 1)));
  return v;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the cast, a negative char would give a negative index.
    auto u = static_cast<unsigned char>(c);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

}  // namespace core
