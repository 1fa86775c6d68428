#include "voice/sidecar.h"

#include <cstdlib>
#include <system_error>


namespace voice {
namespace fs = std::filesystem;

std::optional<fs::path> sidecar_path(const Settings& settings) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::error_code ec;
  const fs::path installed = fs::path(home) / "Library/Application Support/TolvekOS/bin/Selvane";
  if (fs::exists(installed, ec)) return installed;
  const fs::path program = fs::read_symlink(settings.executable_link, ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  const fs::path beside = program.parent_path() / "Selvane";
  if (fs::exists(beside, ec)) return beside;
  return std::nullopt;
}

std::vector<std::string> sidecar_speak_args(std::string_view style, std::string_view text) {
  return {"speak", "--voice", std::string(style), std::string(text)};
}

}  // namespace voice
