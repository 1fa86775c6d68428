/*
 * Lists installed applications and recently changed files as plain records, with JSON forms for
 * both. Applications come from the launcher and are sorted by lower-cased name; files come from
 * three folders directly under the given home, newest first and cut to a limit. Names and paths
 * pass through a lossy decoder, since file names on disk need not be valid UTF-8.
 */
#include "os/listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/text.h"
#include "core/unique_dir.h"
#include "os/folders.h"

namespace os {

namespace {

std::uint64_t millis_since_epoch(const timespec& t) {
  // Times before 1970 count as 0, as the result is unsigned. Otherwise part milliseconds are
  // dropped: 5 s and 7,999,999 ns give 5007.
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

core::OrderedJson to_json(const AppEntry& app) {
  core::OrderedJson out = core::OrderedJson::object();
  out["name"] = app.name;
  out["path"] = app.path;
  return out;
}

core::OrderedJson to_json(const FileEntry& file) {
  core::OrderedJson out = core::OrderedJson::object();
  out["name"] = file.name;
  out["path"] = file.path;
  out["size"] = file.size;
  out["mtime_ms"] = file.mtime_ms;
  out["folder"] = file.folder;
  return out;
}

std::string os_files_dir() { return core::decode_lossy(files_dir().native()); }

std::vector<AppEntry> os_apps_list(platform::Launcher& launcher) {
  struct Keyed {
    std::string key;
    AppEntry app;
  };
  std::vector<Keyed> keyed;
  for (auto& app : launcher.applications()) {
    // Has to come before the name is moved out on the next line. Keeping the key also saves
    // lowering names again at each comparison.
    std::string key = core::to_lower(app.name);
    keyed.push_back({std::move(key), {std::move(app.name), core::decode_lossy(app.entry.native())}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<AppEntry> out;
  // Of neighbours with exactly the same name the first stays, which is the one the launcher gave
  // first; "Mail" and "mail" both stay.
  for (auto& k : keyed)
    if (out.empty() || out.back().name != k.app.name) out.push_back(std::move(k.app));
  return out;
}

std::vector<FileEntry> os_recent_files(const std::filesystem::path& home) {
  constexpr std::array<const char*, 3> kFolders = {"Downloads", "Desktop", "Documents"};
  // Everything is kept until the sort; only the entries that stay become text.
  struct Found {
    std::uint64_t mtime_ms, size;
    std::size_t folder;
    std::string name;
  };
  std::vector<Found> found;
  for (std::size_t f = 0; f < kFolders.size(); ++f) {
    core::UniqueDir dir(::opendir((home / kFolders[f]).c_str()));
    // A folder that is missing or cannot be opened adds nothing, and the others are still listed.
    if (!dir) continue;
    while (const dirent* item = ::readdir(dir.get())) {
      if (item->d_name[0] == '.') continue;  // dot-files, "." and ".."
      // Links are not followed: only a regular file itself counts, and its own metadata is
      // the metadata a followed link would give.
      struct stat st{};
      // Looked up relative to the open folder. A file that vanishes between the listing and this
      // call fails here and is skipped.
      if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      found.push_back({millis_since_epoch(st.st_mtim), static_cast<std::uint64_t>(st.st_size), f, item->d_name});
    }
  }
  // Equal times keep the order of finding, so Downloads comes before Desktop and Desktop before
  // Documents.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime_ms > b.mtime_ms; });
  // Cutting before the sort would keep whichever files were read first instead of the newest.
  if (found.size() > kRecentFilesLimit) found.resize(kRecentFilesLimit);

  std::vector<FileEntry> out;
  out.reserve(found.size());
  for (auto& f : found) {
    // Joined from the raw name, so the path is decoded once, as a whole.
    const std::filesystem::path path = home / kFolders[f.folder] / f.name;
    out.push_back({core::decode_lossy(f.name), core::decode_lossy(path.native()), f.size, f.mtime_ms,
                   kFolders[f.folder]});
  }
  return out;
}

}  // namespace os
