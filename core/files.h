#pragma once
// Whole-file replacement and capped reads.
//  - replace_file never leaves a half-written target: readers see the old bytes or the new
//    ones. The temporary lives in the target's own folder so the rename stays on one file
//    system.
//  - Reads are capped by the caller: a file is never read beyond the limit.
//  - Error texts say what failed and carry the path and the system's error text.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace core {

// Members have initializers, so designated initializers may leave any out.
struct ReplaceOptions {
  // fsync the temporary before the rename, and the folder after it.
  bool sync = false;
  // Permission bits given to the temporary (fchmod, so the umask does not apply) before
  // the rename. Without it the file gets the creation default, 0666 & ~umask; the mode of
  // the file being replaced is not carried over.
  std::optional<mode_t> mode{};
  // Owner and group given to the temporary (fchown, before the mode) before the rename, so a
  // file replaced for its owner stays theirs. Failing to set them fails the replacement.
  std::optional<std::pair<uid_t, gid_t>> owner{};
  // A plain file name for the temporary, e.g. "celebration-version.tmp". A stale file of
  // that name is removed first. Writes through the same temporary path take turns within
  // this process (a leaf lock, held for the whole write), so one never removes or renames
  // another's half-written temporary; other processes are not held back. Empty: the target's
  // name + "." + 16 random hex digits + ".tmp", unique to the write.
  std::string temp_name{};
};

// Writes `bytes` to a temporary file in the target's folder and renames it over `target`.
// On any failure the temporary is removed and the target is left as it was (only a failed
// fsync of the folder, with `sync`, is reported after the target was already replaced).
Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    const ReplaceOptions& options = {});

// A failed file operation: the system's error number of the step that failed (0 when the
// failure is not the system's, such as an unusable temporary name) and replace_file's text.
struct FileError {
  int os_error = 0;
  std::string message;
};

// replace_file for callers that word the failure themselves from its error number.
Result<void, FileError> replace_file_detailed(const std::filesystem::path& target, std::string_view bytes,
                                              const ReplaceOptions& options = {});

enum class ReadErrorKind { not_found, too_large, io };

struct ReadError {
  ReadErrorKind kind;
  std::string message;
  int os_error = 0;  // the system's error number; EFBIG for too_large
};

// All of the file. A file of more than `max_bytes` bytes is `too_large`, found out without
// reading it whole; a missing file (ENOENT) is `not_found`; a folder, and every other
// failure, is `io`.
Result<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The last `max_bytes` bytes of the file, or all of a shorter one. Errors as for read_file
// (never `too_large`).
Result<std::string, ReadError> read_tail(const std::filesystem::path& path, std::size_t max_bytes);

// True when `root`'s components are the first components of `path` (empty components from
// doubled or trailing slashes skipped), so "Downloads2" is not inside "Downloads". An empty
// root holds nothing. Compares the paths as given: make both canonical first.
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

// Creates each missing folder of `path` with mkdir(path, mode), so the umask applies as
// usual. Folders that exist are left as they are; a component that exists and is not a
// folder (after following symbolic links) is an error.
Status create_dirs(const std::filesystem::path& path, mode_t mode);

}  // namespace core
