#pragma once
// The desktop's file chooser: the user picks one file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Blocks while the dialog is open. The chosen path as the chooser printed it (lossy UTF-8,
  // white space trimmed), or nullopt when the user cancelled or there is no chooser.
  virtual std::optional<std::string> choose_file(std::string_view title) = 0;
};

struct FileChooserSettings {
  std::string tool = "/usr/bin/zenity";  // absolute path
};

// `zenity --file-selection --title=TITLE` on the session's display; without a display (neither
// DISPLAY nor WAYLAND_DISPLAY) or without zenity, nullopt at once.
std::shared_ptr<FileChooser> default_file_chooser(FileChooserSettings settings = {});

}  // namespace platform
