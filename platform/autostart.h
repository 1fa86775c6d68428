#pragma once
// Starting the program when the user logs in. On Linux: an XDG autostart entry.

#include <filesystem>
#include <memory>

#include "core/result.h"

namespace platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual core::Status enable() = 0;
  virtual core::Status disable() = 0;  // also when not enabled
  virtual core::Result<bool> is_enabled() = 0;
};

inline constexpr const char* kAutostartEntryName = "com.velmarix.tolvekos.desktop";

struct AutostartSettings {
  std::filesystem::path entry;    // the .desktop file
  std::filesystem::path program;  // what the entry starts, absolute, with no arguments

  // entry: $XDG_CONFIG_HOME/autostart/<kAutostartEntryName>, $XDG_CONFIG_HOME falling back to
  // $HOME/.config when unset, empty or relative; program: this process's executable.
  static core::Result<AutostartSettings> from_environment();
};

// enable writes the entry whole (Type=Application, Name=TolvekOS, Exec=<program> quoted by the
// Desktop Entry rules), creating missing folders with mode 0700; disable removes it;
// is_enabled says whether it exists.
std::shared_ptr<Autostart> xdg_autostart(AutostartSettings settings);

// xdg_autostart with the settings from the environment; when those cannot be found, every
// operation fails with the reason.
std::shared_ptr<Autostart> default_autostart();

}  // namespace platform
