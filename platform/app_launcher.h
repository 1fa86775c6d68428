#pragma once
// Installed applications: finding one by its identifier or its name, launching it, and bringing
// a running one to the front.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  // Where the installed application with that identifier / that displayed name is, as the
  // launcher's own handle; nullopt when none is installed.
  virtual std::optional<std::string> find_by_id(std::string_view id) = 0;
  virtual std::optional<std::string> find_by_name(std::string_view name) = 0;
  // Starts the application found above without bringing it forward. `done` is called at most
  // once, on any thread, with its process id or the failure; false when the launch could not
  // be started at all (`done` is then not called).
  virtual bool launch(const std::string& location, std::function<void(core::Result<pid_t>)> done) = 0;
  // Brings the running application with that process id to the front, ahead of every other.
  // False when it has no window to raise or the desktop refused.
  virtual bool activate(pid_t pid) = 0;
};

// No desktop: nothing installed, nothing to raise.
std::shared_ptr<AppLauncher> unavailable_launcher();

}  // namespace platform
