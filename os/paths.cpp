/*
 * Wraps realpath, a readlink on /proc/self/fd and a bounded read, turning the errno of a failed
 * call into the system's text; the functions share no state.
 */
#include "os/paths.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/os_error.h"

namespace os {
namespace fs = std::filesystem;

core::Result<fs::path> canonical_path(const fs::path& path) {
  // c_str() would end at the NUL, and realpath would then resolve a shorter path than the one
  // given.
  if (path.native().find('\0') != std::string::npos) return core::fail(core::os_error_text(EINVAL));
  // Given a null buffer, realpath allocates the result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return core::fail(core::os_error_text(errno));
  return fs::path(resolved.get());
}

core::Result<fs::path> path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return core::fail(core::os_error_text(errno));
  // readlink does not report truncation: a completely filled buffer may hold a cut path, so it
  // counts as too long.
  if (static_cast<std::size_t>(n) >= target.size()) return core::fail(core::os_error_text(ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(n));
  return fs::path(target);
}

core::Result<std::string> read_at_most(int fd, std::size_t limit, std::size_t expected) {
  std::string out;
  // One more byte than expected, so the end shows without a second buffer.
  out.resize(std::min(limit, expected) + 1);
  std::size_t got = 0;
  for (;;) {
    // Grows to at least 64 KiB, capped at limit + 1. With limit 100 and expected 10 the sizes are
    // 11, then 101; after that the size cannot change and the next check ends the loop.
    if (got == out.size()) out.resize(std::min(limit + 1, std::max<std::size_t>(out.size() * 2, 64 * 1024)));
    if (got == out.size()) break;  // limit + 1 reached
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace os
