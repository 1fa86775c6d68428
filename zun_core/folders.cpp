/*
 * Derives the agent's folders from the workspace folder, prefixes its log lines, and diagnoses a
 * voice folder from file metadata without running or reading anything. The diagnosis stops at the
 * first failed check, so each later check can rely on the earlier ones.
 */
#include "zun_core/folders.h"

#include <string>
#include <system_error>

#include "log/log.h"
#include "workspace/workspace.h"

namespace zun_core {
namespace fs = std::filesystem;

fs::path app_dir() { return workspace::dir(); }

fs::path zun_dir() {
  fs::path dir = app_dir() / "zun";
  // The error_code overload does not throw; after a failure the path is still returned.
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

fs::path voice_dir() { return app_dir() / "voice" / "kokoro"; }

void log(std::string_view message) {
  std::string line = "[zun] ";
  line += message;
  applog::app_log_line(line);
}

namespace {

bool usable_model(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(file, ec);
  return !ec && size > 0;
}

}  // namespace

std::optional<std::string_view> problem(const fs::path& voice_folder) {
  const fs::path python = voice_folder / "venv" / "bin" / "python";
  std::error_code ec;
  // symlink_status looks at the link itself, so a broken link passes here and is caught by the
  // status call below, which follows it.
  const auto link = fs::symlink_status(python, ec);
  if (ec || !fs::exists(link)) return "python-missing";
  const auto target = fs::status(python, ec);
  if (ec || !fs::exists(target)) return "dangling-venv";
  using fs::perms;
  // One execute bit of any class is enough: 0610 passes, 0644 does not.
  if (!fs::is_regular_file(target) ||
      (target.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) == perms::none)
    return "python-not-executable";
  if (!usable_model(voice_folder / "kokoro-v1.0.onnx") || !usable_model(voice_folder / "voices-v1.0.bin"))
    return "models-missing";
  return std::nullopt;
}

}  // namespace zun_core
