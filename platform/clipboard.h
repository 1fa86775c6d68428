#pragma once
// Puts text on the desktop's clipboard.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The whole text, byte for byte. Blocks until the clipboard holds it.
  virtual core::Status copy(std::string_view text) = 0;
};

struct ClipboardSettings {
  std::string tool = "/usr/bin/xclip";  // absolute path
};

// X11's CLIPBOARD selection through `xclip -selection clipboard` (which stays behind in the
// background to serve the text until another program takes the selection). Without an X
// display (DISPLAY unset or empty) the clipboard is unavailable and nothing runs.
std::shared_ptr<Clipboard> default_clipboard(ClipboardSettings settings = {});

}  // namespace platform
