/*
 * Replaces whole files by writing a temporary beside the target and renaming it over the target,
 * and reads files under a cap set by the caller. replace_file_detailed does the replacing in a
 * fixed order: create, write, owner, mode, fsync, close, rename, fsync of the folder. Both readers
 * open through open_for_read, whose fstat result decides whether the file's size can be used or
 * the bytes have to be counted while reading. The only changing state shared between calls is the
 * array of mutexes that makes writers of one named temporary take turns.
 */
#include "core/files.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/random.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Bounds a single read call and the step by which the output string grows.
constexpr std::size_t kChunk = 64 * 1024;

std::string errno_text(int e) {
  // The GNU form may return a pointer to a fixed text and leave buf untouched, so the returned
  // pointer is used and never buf itself.
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

// A signal handler can interrupt an open that blocks, such as one on a FIFO. On any other failure
// errno is left as open set it, for the caller to read.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

using Fd = UniqueFd;

// Reads from the current position until end of file or until `out` holds `limit` bytes.
// Returns 0 or an errno.
int read_up_to(int fd, std::size_t limit, std::string& out) {
  while (out.size() < limit) {
    std::size_t old = out.size();
    std::size_t want = std::min(kChunk, limit - old);
    // The string is grown first so that read can fill it in place, then cut back to what arrived.
    // With 65536 bytes held and a limit of 100000, the next request is for 34464.
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      // An interrupted call moved no data, so the same range is asked for again.
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(old + static_cast<std::size_t>(n));
    // A short read is not the end of the file: pipes and /proc files often return less than asked.
    // Only 0 ends the loop.
    if (n == 0) break;
  }
  return 0;
}

// pread from `offset` until end of file or until `out` holds `limit` bytes.
int pread_up_to(int fd, off_t offset, std::size_t limit, std::string& out) {
  while (out.size() < limit) {
    std::size_t old = out.size();
    std::size_t want = std::min(kChunk, limit - old);
    out.resize(old + want);
    // The position follows from the length of `out`, so `out` has to be empty on entry. From
    // offset 100, with 65536 bytes already held, the next read starts at 65636.
    ssize_t n = ::pread(fd, out.data() + old, want, offset + static_cast<off_t>(old));
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return 0;
}

std::unexpected<ReadError> read_error(ReadErrorKind kind, std::string message, int os_error) {
  return std::unexpected(ReadError{kind, std::move(message), os_error});
}

// Opens `path` for reading and checks it is not a folder.
Result<int, ReadError> open_for_read(const fs::path& path, struct stat& st) {
  // O_NOCTTY keeps a terminal opened by path from becoming the controlling one. On success the
  // caller owns the descriptor and `st` is filled in.
  int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    // Only ENOENT means not_found. A path that leads through a regular file gives ENOTDIR and
    // counts as io.
    return read_error(e == ENOENT ? ReadErrorKind::not_found : ReadErrorKind::io,
                      fmt::format("cannot open {}: {}", path.string(), errno_text(e)), e);
  }
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return read_error(ReadErrorKind::io, fmt::format("cannot stat {}: {}", path.string(), errno_text(e)), e);
  }
  // Opening a folder read-only succeeds and only the read would fail, so it is turned away here,
  // before either reader looks at its size.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return read_error(ReadErrorKind::io, fmt::format("cannot read {}: {}", path.string(), errno_text(EISDIR)),
                      EISDIR);
  }
  return fd;
}

// Writers of one named temporary take turns; unrelated ones sharing a stripe wait briefly.
std::mutex& named_temp_lock(const fs::path& temp) {
  static std::array<std::mutex, 64> stripes;
  // Equal path texts pick the same mutex. Different paths may share one of the 64, which costs
  // waiting but mixes nothing up.
  return stripes[std::hash<std::string>{}(temp.native()) % stripes.size()];
}

}  // namespace

Result<void, FileError> replace_file_detailed(const fs::path& target, std::string_view bytes,
                                              const ReplaceOptions& options) {
  auto fail = [](int e, std::string message) { return std::unexpected(FileError{e, std::move(message)}); };
  if (!target.has_filename())
    return fail(0, fmt::format("cannot replace \"{}\": the path names no file", target.string()));
  fs::path folder = target.parent_path();
  // A bare name such as "plain" has no parent; "." gives the folder fsync below something to open.
  if (folder.empty()) folder = ".";

  fs::path temp;
  int fd = -1;
  // Declared out here so that a named temporary's lock lasts until the function returns, past the
  // rename. For a random name it stays empty.
  std::unique_lock<std::mutex> temp_turn;
  if (!options.temp_name.empty()) {
    const std::string& name = options.temp_name;
    // The name has to be a single component inside the folder. If it were the target's own name,
    // the unlink below would delete the old file before the new one was written.
    if (name.find('/') != std::string::npos || name == "." || name == ".." ||
        name.find('\0') != std::string::npos || fs::path(name) == target.filename())
      return fail(0, fmt::format("cannot replace {}: \"{}\" is not a usable temporary file name",
                                 target.string(), name));
    temp = folder / name;
    temp_turn = std::unique_lock(named_temp_lock(temp));
    // The lock is taken first, or this could remove a temporary that another thread is still
    // writing. ENOENT is the usual case: no leftover.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      return fail(e, fmt::format("cannot remove stale temporary file {}: {}", temp.string(), errno_text(e)));
    }
    fd = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  } else {
    // Only a name that is already taken is worth another try, up to four in all; any other error
    // would come back the same.
    for (int attempt = 0; attempt < 4; ++attempt) {
      temp = folder / (target.filename().string() + "." + hex_lower(random_bytes(8)) + ".tmp");
      fd = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0 || errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    const int e = errno;
    return fail(e, fmt::format("cannot create temporary file {}: {}", temp.string(), errno_text(e)));
  }

  Fd file(fd);
  // From here on every failure removes the temporary.
  auto failed = [&](std::string what, int e) -> Result<void, FileError> {
    file.reset();
    ::unlink(temp.c_str());
    return fail(e, fmt::format("{}: {}", what, errno_text(e)));
  };
  if (int e = write_all(file.get(), bytes))
    return failed(fmt::format("cannot write temporary file {}", temp.string()), e);
  // The owner goes before the mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits.
  if (options.owner && ::fchown(file.get(), options.owner->first, options.owner->second) != 0)
    return failed(fmt::format("cannot set owner {}:{} on temporary file {}", options.owner->first,
                              options.owner->second, temp.string()),
                  errno);
  if (options.mode && ::fchmod(file.get(), *options.mode) != 0)
    return failed(fmt::format("cannot set mode {:04o} on temporary file {}", *options.mode, temp.string()),
                  errno);
  // Syncing before the rename keeps a crash from leaving the target's name on data that never
  // reached the disk.
  if (options.sync && ::fsync(file.get()) != 0)
    return failed(fmt::format("cannot fsync temporary file {}", temp.string()), errno);
  // Closed by hand because some file systems report a write error only at close, and it has to be
  // known before the rename.
  if (int e = file.close())
    return failed(fmt::format("cannot close temporary file {}", temp.string()), e);
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return failed(fmt::format("cannot rename {} to {}", temp.string(), target.string()), errno);

  if (options.sync) {
    // The rename is an entry in the folder, so the folder needs its own fsync. By now the
    // temporary's name is gone, so these errors use `fail`, which removes nothing.
    Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
      const int e = errno;
      return fail(e, fmt::format("{} was replaced, but its folder {} cannot be opened to fsync it: {}",
                                 target.string(), folder.string(), errno_text(e)));
    }
    if (::fsync(dir.get()) != 0) {
      const int e = errno;
      return fail(e, fmt::format("{} was replaced, but fsync of its folder {} failed: {}", target.string(),
                                 folder.string(), errno_text(e)));
    }
  }
  return {};
}

// Runs the same steps and passes on only the text; the error number is dropped.
Status replace_file(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  auto done = replace_file_detailed(target, bytes, options);
  if (!done) return fail(std::move(done.error().message));
  return {};
}

Result<std::string, ReadError> read_file(const fs::path& path, std::size_t max_bytes) {
  struct stat st{};
  Fd file(TRY(open_for_read(path, st)));
  auto too_large = [&] {
    return read_error(ReadErrorKind::too_large,
                      fmt::format("{} is larger than the limit of {} bytes", path.string(), max_bytes), EFBIG);
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

  // One byte more than allowed tells a file that grew (or has no size, as in /proc) apart.
  std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  // `limit` stays at `max_bytes` when adding one would wrap around to 0.
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(std::min(static_cast<std::size_t>(st.st_size) + 1, limit));
  if (int e = read_up_to(file.get(), limit, out))
    return read_error(ReadErrorKind::io, fmt::format("cannot read {}: {}", path.string(), errno_text(e)), e);
  // With `max_bytes` 10 the limit is 11: a /proc file with more text stops at 11 bytes and is
  // refused, while one of exactly 10 ends by itself and passes.
  if (out.size() > max_bytes) return too_large();
  return out;
}

Result<std::string, ReadError> read_tail(const fs::path& path, std::size_t max_bytes) {
  struct stat st{};
  Fd file(TRY(open_for_read(path, st)));
  std::string out;
  // Comes after the open, so a missing file or a folder is an error even when no bytes are wanted.
  if (max_bytes == 0) return out;
  auto io_error = [&](int e) {
    return read_error(ReadErrorKind::io, fmt::format("cannot read {}: {}", path.string(), errno_text(e)), e);
  };

  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    auto size = static_cast<std::uintmax_t>(st.st_size);
    // For 10 bytes and a cap of 4 the offset is 6, which leaves the last four. The size is the one
    // seen at open; pread stops after `max_bytes` even if the file has grown since.
    off_t offset = size > max_bytes ? static_cast<off_t>(size - max_bytes) : 0;
    if (int e = pread_up_to(file.get(), offset, max_bytes, out)) return io_error(e);
    return out;
  }

  // No size to seek by (a pipe, a device, a /proc file): read it all, keeping the end.
  const std::size_t keep_limit = max_bytes > std::numeric_limits<std::size_t>::max() / 2 ? max_bytes : 2 * max_bytes;
  // The string may grow to twice the cap before it is cut, so its kept bytes are not moved after
  // each chunk. If doubling would overflow, the cap itself is the threshold.
  for (;;) {
    std::size_t before = out.size();
    if (int e = read_up_to(file.get(), before + kChunk, out)) return io_error(e);
    // read_up_to stops short of its limit without an error only at the end of the file. The
    // comparison has to come before the trim, which changes the length.
    bool eof = out.size() < before + kChunk;
    if (out.size() > keep_limit) out.erase(0, out.size() - max_bytes);
    if (eof) break;
  }
  // The loop can end with anything up to twice the cap still held.
  if (out.size() > max_bytes) out.erase(0, out.size() - max_bytes);
  return out;
}

Status create_dirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return fail("cannot create folders: the path is empty");
  fs::path current;
  for (const auto& part : path) {
    if (part.empty()) continue;  // the end of a path with a trailing slash
    // Builds the path one component at a time, so "/a/b" tries "/", "/a" and "/a/b". Folders made
    // before a later failure stay.
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st{};
    // Checking after mkdir, not before, accepts a folder that another process has just made. It
    // also pardons other mkdir errors, such as a read-only file system, when the folder is already
    // there.
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST)
      return fail(fmt::format("cannot create folder {}: it exists and is not a folder", current.string()));
    return fail(fmt::format("cannot create folder {}: {}", current.string(), errno_text(e)));
  }
  return {};
}

bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Without this an empty root would have no component to compare and would hold every path.
  if (root.empty()) return false;
  auto p = path.begin();
  const auto p_end = path.end();
  for (const auto& part : root) {
    if (part.empty()) continue;
    while (p != p_end && p->empty()) ++p;
    // A path shorter than the root is outside it; one equal to the root is within.
    if (p == p_end || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace core
