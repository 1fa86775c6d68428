#pragma once
// A plugin of the window shell: a named group of the shell's own commands
// ("plugin:<name>|<command>"), started in the order the builder added them.

#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/ipc.h"

namespace shell {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Runs on the main thread while the application is built; an error stops the start-up.
  virtual core::Status start(AppHandle& app) = 0;
  // Runs an admitted call of this plugin's command on the main thread; answers through
  // call.reply (now or later, from any thread). An unknown command is rejected.
  virtual void invoke(AppHandle& app, std::string_view command, Invoke& call) = 0;
};

}  // namespace shell
