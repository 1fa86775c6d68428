#pragma once
// Desktop entry files (the freedesktop.org format that lists installed applications), read
// with GLib's key-file reader, and the folders that hold them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

// Entry files are small; a bigger file is no entry of ours to read.
inline constexpr std::size_t kDesktopEntryLimit = 64 * 1024;

struct DesktopEntry {
  std::string name;     // "Name", not localized
  std::string program;  // the last component of the program "Exec" runs; empty when none
  // Type=Application, neither Hidden nor NoDisplay, and a Name: what a launcher lists.
  bool listed = false;
  std::string startup_wm_class;  // "StartupWMClass": the WM_CLASS its windows carry; empty when none
};

// nullopt for text that is not a key file with a [Desktop Entry] group.
std::optional<DesktopEntry> read_desktop_entry(std::string_view bytes);

// Where entries live, in order of precedence: $XDG_DATA_HOME/applications ($HOME/.local/share
// when unset), then <dir>/applications for each of $XDG_DATA_DIRS (/usr/local/share and
// /usr/share when unset). Relative folders are ignored, as the XDG rules say.
std::vector<std::filesystem::path> application_folders();

}  // namespace platform::desktop
