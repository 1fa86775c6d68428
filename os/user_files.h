#pragma once
// User files moved between the front end and the disk: files saved into the files folder and
// files read back from the folders the front end may read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "core/unique_fd.h"

namespace os {

inline constexpr std::size_t kSaveLimit = 62914560;     // 60 MiB, inclusive
inline constexpr std::size_t kPreviewLimit = 12582912;  // 12 MiB, inclusive
inline constexpr const char* kTooLargeToSave = "file too large (60 MB max)";
inline constexpr const char* kPathNotAllowed = "path not allowed";
inline constexpr const char* kTooLargeToPreview = "too large to preview";

struct SavedFile {
  std::string path;  // lossy UTF-8
  std::string name;  // the cleaned name, without a time prefix
  std::uint64_t size = 0;
};
core::OrderedJson to_json(const SavedFile& file);

// A file being written into the files folder under a temporary name, then published under
// its cleaned name, or "<milliseconds>-<name>" when that name is taken (the next millisecond
// while that is taken too). Publishing syncs the file, then the folder once the name is in
// it, and never replaces anything, links included; a file that is dropped unpublished is
// removed, so a failed save leaves nothing.
class NewFile {
 public:
  // Creates the temporary in files_dir(); the system's text on failure.
  static core::Result<NewFile> create();
  NewFile(NewFile&&) noexcept = default;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  core::Status write(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // `name` must be a cleaned name (safe_name). The path it was published under.
  core::Result<std::filesystem::path> publish(std::string_view name, const core::Clock& clock);

 private:
  NewFile(core::UniqueFd folder, core::UniqueFd file, std::filesystem::path folder_path, std::string temp);

  core::UniqueFd folder_, file_;
  std::filesystem::path folder_path_;
  std::string temp_;  // empty once published
  std::uint64_t size_ = 0;
};

// A regular file opened for reading inside one of the read roots: the files folder
// (canonical), or the home folder's Downloads, Desktop or Documents (as they stand).
struct RootedFile {
  core::UniqueFd fd;
  std::filesystem::path path;  // canonical
  std::uint64_t size = 0;
};
// The system's text when the path cannot be resolved or opened, kPathNotAllowed outside the
// roots (tested on the canonical path, and again on the opened file, so a swap in between
// cannot lead out), and the system's text for a folder (EISDIR) or anything else that is not
// a regular file (EINVAL): reading a FIFO could hang.
core::Result<RootedFile> open_in_roots(const std::filesystem::path& path);

// The commands. `clock` names the time prefix of a clashing name.
core::Result<SavedFile> os_file_save(const std::string& name, const std::string& b64,
                                     const core::Clock& clock = core::system_clock());
core::Result<std::string> os_file_read_b64(const std::string& path);

}  // namespace os
