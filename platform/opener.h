#pragma once
// Hands an address (a web link, mailto:, tel:) to the desktop's default handler for it.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Blocks until the handler tool has exited (not until the opened program has); callers on
  // the main thread hand it to the task runtime.
  virtual core::Status open(std::string_view address) = 0;
};

struct OpenerSettings {
  std::string tool = "/usr/bin/xdg-open";  // absolute path
};

// Runs `tool <address>` (one argument, no shell). A missing tool, or a tool that exits
// with a failure status, is an error. An address beginning with '-' is refused before
// anything runs, so it can never be read as an option of the tool.
std::shared_ptr<Opener> default_opener(OpenerSettings settings = {});

}  // namespace platform
