#pragma once
// The launcher's and files views' listings: the files folder, the installed applications and
// the newest files of Downloads, Desktop and Documents. None of them fails.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/launcher.h"

namespace os {

inline constexpr std::size_t kRecentFilesLimit = 40;

struct AppEntry {
  std::string name;
  std::string path;  // the desktop entry file, lossy UTF-8
};
core::OrderedJson to_json(const AppEntry& app);

struct FileEntry {
  std::string name;  // lossy UTF-8
  std::string path;  // lossy UTF-8
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // 0 before the epoch
  std::string folder;          // "Downloads", "Desktop" or "Documents"
};
core::OrderedJson to_json(const FileEntry& file);

// The files folder (created first), as lossy UTF-8 text.
std::string os_files_dir();

// The desktop's applications, stably sorted by their lower-cased names (ICU, root locale;
// compared as UTF-8 bytes), each name once: the earliest in the desktop's precedence wins.
std::vector<AppEntry> os_apps_list(platform::Launcher& launcher);

// The regular files (no links, folders or dot-files) directly in <home>/Downloads, Desktop
// and Documents, newest first, at most kRecentFilesLimit. Ties keep that folder order.
std::vector<FileEntry> os_recent_files(const std::filesystem::path& home);

}  // namespace os
