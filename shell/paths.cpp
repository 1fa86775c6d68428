/*
 * Builds the program's folder paths from HOME and finds the resources folder next to the
 * executable. A failed HOME check passes through TRY to the callers unchanged. Of these functions,
 * only data_dir creates anything on disk.
 */
#include "shell/paths.h"

#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "shell/app.h"

namespace shell {

core::Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::fail(kHomeUnset);
  if (!core::is_valid_utf8(home)) return core::fail(kHomeNotUtf8);
  return std::filesystem::path(home);
}

core::Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
  return TRY(home_dir()) / "Library" / "Application Support" / std::string(identifier);
}

core::Result<std::filesystem::path> app_log_dir(std::string_view identifier) {
  return TRY(home_dir()) / "Library" / "Logs" / std::string(identifier);
}

core::Result<std::filesystem::path> data_dir(const AppHandle& app) {
  auto folder = TRY(app.app_config_dir());
  TRY(core::create_dirs(folder, 0777));
  return folder;
}

core::Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  // The link gives the executable's own path, so the working directory has no effect: /opt/x/app
  // leads to /opt/x/resources.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(kNoResources);
  auto folder = exe.parent_path() / "resources";
  // With ec passed, a missing folder gives false instead of an exception.
  if (!std::filesystem::is_directory(folder, ec)) return core::fail(kNoResources);
  return folder;
}

}  // namespace shell
