/*
 * Saves base64 text from the front end as files and reads files back as base64. A save decodes,
 * writes to a randomly named temporary through NewFile, and gets its final name last, in a step
 * that cannot replace anything; until then the destructor removes the temporary. A read resolves
 * the path, checks it against the read roots, opens it and checks the opened file again. Failures
 * travel up as text.
 */
#include "os/user_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base64.h"
#include "core/files.h"
#include "core/os_error.h"
#include "core/random.h"
#include "core/text.h"
#include "os/folders.h"
#include "os/paths.h"

namespace os {
namespace fs = std::filesystem;

namespace {

// Past this many taken names in a row something else is wrong; give up rather than spin.
constexpr int kMaxNameAttempts = 10000;

// Reads errno, so call it straight after the failed call, before another one can overwrite it.
std::unexpected<std::string> system_failure() { return core::fail(core::os_error_text(errno)); }

// Publishes `from` as `to` in the same folder unless `to` exists (as anything, a dangling
// link included). 0 or an error number.
int link_new(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  // EEXIST leaves here too, which is how publish learns that a name is taken.
  if (errno != EINVAL) return errno;
  // A file system without the flag: a hard link never replaces either.
  if (::linkat(folder, from, folder, to, 0) != 0) return errno;
  ::unlinkat(folder, from, 0);
  return 0;
}

// Expects a canonical path. The files folder is resolved first, falling back to its plain path
// when that fails; the three home folders are not, so they match only if their own paths are
// canonical.
bool in_read_roots(const fs::path& path) {
  const fs::path files = files_dir();
  const auto resolved = canonical_path(files);
  if (core::within(path, resolved ? *resolved : files)) return true;
  const fs::path base = home();
  for (const char* folder : {"Downloads", "Desktop", "Documents"})
    if (core::within(path, base / folder)) return true;
  return false;
}

}  // namespace

core::OrderedJson to_json(const SavedFile& file) {
  core::OrderedJson out = core::OrderedJson::object();
  out["path"] = file.path;
  out["name"] = file.name;
  out["size"] = file.size;
  return out;
}

NewFile::NewFile(core::UniqueFd folder, core::UniqueFd file, fs::path folder_path, std::string temp)
    : folder_(std::move(folder)), file_(std::move(file)), folder_path_(std::move(folder_path)), temp_(std::move(temp)) {}

NewFile::~NewFile() {
  if (folder_ && !temp_.empty()) ::unlinkat(folder_.get(), temp_.c_str(), 0);
}

core::Result<NewFile> NewFile::create() {
  const fs::path path = files_dir();
  core::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return system_failure();
  for (;;) {
    // Eight random bytes give 16 hex digits. O_EXCL makes a name already in use fail with EEXIST,
    // which draws another one; other errors end the loop.
    std::string temp = "qv-tmp-" + core::hex_lower(core::random_bytes(8));
    core::UniqueFd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file) return NewFile(std::move(folder), std::move(file), path, std::move(temp));
    if (errno != EEXIST) return system_failure();
  }
}

core::Status NewFile::write(std::string_view bytes) {
  // A write may take fewer bytes than offered, so the loop goes on with the rest; size_ counts
  // what was accepted, even if a later write fails.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure();
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

core::Result<fs::path> NewFile::publish(std::string_view name, const core::Clock& clock) {
  // The bytes reach the disk before the name, and the name after: a crash leaves the whole
  // file or none.
  if (::fsync(file_.get()) != 0) return system_failure();
  if (::close(file_.release()) != 0) return system_failure();  // a late write error shows here
  std::string target(name);
  // Clamped so that a clock before 1970 gives no leading minus sign. With 1766000000123 the names
  // tried for x are x, 1766000000123-x, 1766000000124-x and so on.
  std::int64_t millis = std::max<std::int64_t>(0, core::unix_millis(clock.now()));
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const int error = link_new(folder_.get(), temp_.c_str(), target.c_str());
    if (error == 0) {
      // Cleared at once: the temporary name is gone and the destructor has nothing left to remove,
      // so the failure below unlinks the target itself.
      temp_.clear();
      if (::fsync(folder_.get()) != 0) {
        // Kept because unlinkat may change errno.
        const int e = errno;
        ::unlinkat(folder_.get(), target.c_str(), 0);  // a failed save leaves nothing
        return core::fail(core::os_error_text(e));
      }
      return folder_path_ / target;
    }
    if (error != EEXIST) return core::fail(core::os_error_text(error));
    target = std::to_string(millis++) + "-" + std::string(name);
  }
  return core::fail(core::os_error_text(EEXIST));
}

core::Result<RootedFile> open_in_roots(const fs::path& path) {
  fs::path canon = TRY(canonical_path(path));
  if (!in_read_roots(canon)) return core::fail(kPathNotAllowed);
  // O_NONBLOCK lets a FIFO without a writer open at once; O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  core::UniqueFd fd(::open(canon.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return core::fail(core::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::os_error_text(errno));
  // What was opened, not what the path named a moment before.
  if (!in_read_roots(TRY(path_of(fd.get())))) return core::fail(kPathNotAllowed);
  if (S_ISDIR(st.st_mode)) return core::fail(core::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return core::fail(core::os_error_text(EINVAL));
  return RootedFile{std::move(fd), std::move(canon), static_cast<std::uint64_t>(st.st_size)};
}

core::Result<SavedFile> os_file_save(const std::string& name, const std::string& b64, const core::Clock& clock) {
  // Decoding and the size check come before the temporary is created, so refused input leaves no
  // file behind. The limit applies to the decoded bytes.
  const std::string bytes = TRY(core::base64_decode(b64));
  if (bytes.size() > kSaveLimit) return core::fail(kTooLargeToSave);
  std::string cleaned = safe_name(name);
  NewFile file = TRY(NewFile::create());
  TRY(file.write(bytes));
  const fs::path written = TRY(file.publish(cleaned, clock));
  return SavedFile{core::decode_lossy(written.native()), std::move(cleaned), bytes.size()};
}

core::Result<std::string> os_file_read_b64(const std::string& path) {
  const RootedFile file = TRY(open_in_roots(path));
  // The size from fstat turns a large file away before any of it is read.
  if (file.size > kPreviewLimit) return core::fail(kTooLargeToPreview);
  const std::string bytes = TRY(read_at_most(file.fd.get(), kPreviewLimit, file.size));
  if (bytes.size() > kPreviewLimit) return core::fail(kTooLargeToPreview);  // grew since
  return core::base64_encode(bytes);
}

}  // namespace os
