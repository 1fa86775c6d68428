#pragma once
// Desktop-entry folders and default applications of a test's own, so that xdg-open, gio and
// the program see only the applications the test writes. While it lives:
//  XDG_DATA_HOME=<root>/xdg/data, XDG_DATA_DIRS=<root>/xdg/system,
//  XDG_CONFIG_HOME=<root>/xdg/config (where mimeapps.list names the defaults),
//  DISPLAY=:0 (xdg-open consults default applications only on a display; nothing here draws),
// and the variables that would make xdg-open hand over to a desktop's own tool, or to a
// browser it guesses, are unset. Everything is put back on destruction. Create it after
// IsolatedEnv, which clears DISPLAY.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class XdgDesktop {
 public:
  explicit XdgDesktop(const std::filesystem::path& root);
  ~XdgDesktop();
  XdgDesktop(const XdgDesktop&) = delete;
  XdgDesktop& operator=(const XdgDesktop&) = delete;

  // Writes applications/<id> under the data home (or the system folder) holding
  // "[Desktop Entry]\n" and `body`; returns its path.
  std::filesystem::path add_entry(const std::string& id, const std::string& body, bool system = false);
  // An application entry named `name` that runs `program` with the opened item ("%u").
  std::filesystem::path add_app(const std::string& id, const std::string& name, const std::filesystem::path& program);
  // Makes the entry the default application of each MIME type or "x-scheme-handler/<scheme>".
  void set_default(const std::string& id, const std::vector<std::string>& types);

  const std::filesystem::path& data_home() const { return data_; }
  const std::filesystem::path& system_dir() const { return system_; }
  const std::filesystem::path& config_home() const { return config_; }

 private:
  std::filesystem::path data_, system_, config_;
  std::vector<std::pair<std::string, std::string>> defaults_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
