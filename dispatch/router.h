#pragma once
// The application's command handler: admission (the `main` web view only), routing by exact
// name, then the command's glue, as a task of the runtime or at once on the main thread.
// Each command is a lane of the runtime (core/tasks.h), so past the runtime's bound every
// command still gets a call running. It keeps no state of its own beyond the table and its
// lanes, and logs nothing.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/tasks.h"
#include "dispatch/command.h"

namespace dispatch {

inline constexpr const char* kNotMainWebview = "Custom command IPC is only available to the main webview";

class Router {
 public:
  using Lane = std::shared_ptr<core::Runtime::Lane>;
  using Spawn = std::function<void(std::function<void()>, Lane)>;

  // Duplicate names are a fault of the build and throw std::logic_error.
  // `spawn` runs asynchronous commands, each command's calls in that command's lane; by
  // default on core::Runtime::instance().
  explicit Router(std::vector<Command> commands, Spawn spawn = {});

  // True when the call was taken care of (refused at admission or routed; an asynchronous call
  // is moved into its task); false when the name is not in the table, and the shell then
  // answers "Command <name> not found".
  bool handle(shell::AppHandle& app, shell::Invoke& call) const;

  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return table_->rows; }

 private:
  struct Table {
    std::vector<Command> rows;  // sorted by name
    std::vector<Lane> lanes;    // one per row, in row order
  };
  std::shared_ptr<const Table> table_;  // shared with tasks
  Spawn spawn_;
};

}  // namespace dispatch
