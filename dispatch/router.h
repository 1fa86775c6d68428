#pragma once
// The application's command handler: admission (the `main` web view only), routing by exact
// name, then the command's glue, as a task of the runtime or at once on the main thread.
// It keeps no state of its own beyond the table and logs nothing.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "dispatch/command.h"

namespace dispatch {

inline constexpr const char* kNotMainWebview = "Custom command IPC is only available to the main webview";

class Router {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  // Duplicate names are a fault of the build and throw std::logic_error.
  // `spawn` runs asynchronous commands; by default on core::Runtime::instance(). Blocking
  // commands always go to that runtime's blocking pool.
  explicit Router(std::vector<Command> commands, Spawn spawn = {});

  // True when the call was taken care of (refused at admission or routed); false when the name
  // is not in the table, and the shell then answers "Command <name> not found".
  bool handle(shell::AppHandle& app, shell::Invoke& call) const;

  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return *commands_; }

 private:
  std::shared_ptr<const std::vector<Command>> commands_;  // sorted by name; shared with tasks
  Spawn spawn_;
};

}  // namespace dispatch
