/*
 * Gives a test desktop folders of its own below one root by pointing process-wide environment
 * variables at them. The constructor creates the folders, notes the old values and then changes
 * the variables; the destructor puts the old values back. Because the environment is shared by the
 * whole process, two such objects alive at once must end in reverse order of creation.
 */
#include "tests/support/xdg.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

namespace {

void set(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

XdgDesktop::XdgDesktop(const fs::path& root)
    : data_(root / "xdg/data"), system_(root / "xdg/system"), config_(root / "xdg/config") {
  for (const auto& dir : {data_ / "applications", system_ / "applications", config_}) fs::create_directories(dir);
  const std::vector<std::pair<const char*, std::optional<std::string>>> wanted = {
      {"XDG_DATA_HOME", data_.string()},
      {"XDG_DATA_DIRS", system_.string()},
      {"XDG_CONFIG_HOME", config_.string()},
      {"XDG_CONFIG_DIRS", (root / "xdg/etc").string()},
      {"DISPLAY", ":0"},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"DESKTOP_SESSION", std::nullopt},
      {"KDE_FULL_SESSION", std::nullopt},
      {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
      {"BROWSER", std::nullopt},
  };
  for (const auto& [name, value] : wanted) {
    // The old value is copied before set() runs, because the text getenv points to may change with
    // the variable. An unset variable is kept as nullopt, so that the destructor unsets it again
    // instead of leaving it empty.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    set(name, value);
  }
}

XdgDesktop::~XdgDesktop() {
  for (const auto& [name, value] : saved_) set(name.c_str(), value);
}

fs::path XdgDesktop::add_entry(const std::string& id, const std::string& body, bool system) {
  const fs::path path = (system ? system_ : data_) / "applications" / id;
  std::ofstream out(path);
  out << "[Desktop Entry]\n" << body;
  if (!out) throw std::runtime_error("XdgDesktop: cannot write " + path.string());
  return path;
}

fs::path XdgDesktop::add_app(const std::string& id, const std::string& name, const fs::path& program) {
  return add_entry(id, "Type=Application\nName=" + name + "\nExec=" + program.string() + " %u\n");
}

void XdgDesktop::set_default(const std::string& id, const std::vector<std::string>& types) {
  // Earlier pairs stay in defaults_, because opening the file below empties it and the older
  // defaults have to be written again.
  for (const auto& type : types) defaults_.emplace_back(type, id);
  std::ofstream out(config_ / "mimeapps.list");
  out << "[Default Applications]\n";
  for (const auto& [type, entry] : defaults_) out << type << '=' << entry << '\n';
}

}  // namespace testsupport
