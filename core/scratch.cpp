/*
 * Picks the folder for scratch files and the base for per-user files. scratch_dir makes or accepts
 * a fixed name under the temporary base, then checks what really stands there; if that is unsound
 * it turns to a process-wide map of mkdtemp folders, guarded by a mutex. home_or_scratch asks for
 * HOME first.
 */
#include "core/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "core/os_error.h"
#include "core/text.h"

namespace core {
namespace {

namespace fs = std::filesystem;

fs::path temp_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

// A folder itself (lstat: a link is never taken), ours, and closed to group and others.
bool is_private_folder(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::mutex fallback_mutex;
std::map<std::string, fs::path> fallbacks;  // by temporary base folder

}  // namespace

Result<fs::path> scratch_dir() {
  const fs::path base = temp_base();
  const std::string uid = std::to_string(::geteuid());
  const fs::path wanted = base / ("tolvekos-" + uid);
  // An existing entry is no error yet: is_private_folder judges it next, whoever made it.
  if (::mkdir(wanted.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create the scratch folder " + wanted.string() + ": " + os_error_text(errno));
  if (is_private_folder(wanted)) return wanted;

  // Held through mkdtemp, so two threads cannot each make a fallback for the same base.
  std::lock_guard lock(fallback_mutex);
  if (auto it = fallbacks.find(base.string()); it != fallbacks.end() && is_private_folder(it->second))
    return it->second;
  std::string pattern = (base / ("tolvekos-" + uid + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("cannot create a private scratch folder in " + base.string() + ": " + os_error_text(errno));
  fallbacks[base.string()] = pattern;
  return fs::path(pattern);
}

std::optional<fs::path> usable_home() {
  const char* value = std::getenv("HOME");
  if (!value || value[0] != '/' || !is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

Result<fs::path> home_or_scratch() {
  if (auto home = usable_home()) return std::move(*home);
  return scratch_dir();
}

}  // namespace core
