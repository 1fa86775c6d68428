#pragma once
// The running applications of the desktop session and which one is in front.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct RunningApp {
  pid_t pid = 0;
  std::string bundle_id;  // empty when it has none
  std::string name;       // its localized name; empty when it has none
  friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The application that receives the keyboard; nullopt when none can be told.
  virtual std::optional<RunningApp> frontmost() = 0;
  // Every application with a window, in the order the desktop lists them.
  virtual std::vector<RunningApp> running() = 0;
  // This program's own process.
  virtual pid_t own_pid() = 0;
};

// No desktop session: nothing is frontmost or running.
std::shared_ptr<Workspace> unavailable_workspace();

}  // namespace platform
