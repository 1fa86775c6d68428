#include "dispatch/router.h"

#include <algorithm>
#include <stdexcept>

#include "core/tasks.h"
#include "shell/window.h"

namespace dispatch {
namespace {
constexpr std::size_t kShortestName = 7;
constexpr std::size_t kLongestName = 33;
}  // namespace

Router::Router(std::vector<Command> commands, Spawn spawn) : spawn_(std::move(spawn)) {
  std::sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < commands.size(); ++i) {
    if (commands[i].name == commands[i - 1].name)
      throw std::logic_error("command listed twice: " + std::string(commands[i].name));
  }
  commands_ = std::make_shared<const std::vector<Command>>(std::move(commands));
  if (!spawn_) spawn_ = [](std::function<void()> task) { core::Runtime::instance().spawn(std::move(task)); };
}

const Command* Router::find(std::string_view name) const {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto it = std::lower_bound(commands_->begin(), commands_->end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  if (it == commands_->end() || it->name != name) return nullptr;
  return &*it;
}

bool Router::handle(shell::AppHandle& app, shell::Invoke& call) const {
  if (!call.webview || call.webview->label() != "main") {
    call.reply.reject(kNotMainWebview);
    return true;
  }
  const Command* command = find(call.command);
  if (!command) return false;
  if (command->mode == Mode::main_thread) {
    command->glue(app, call);
    return true;
  }
  // The task holds the table, so the command outlives any handler that goes away.
  auto task = [table = commands_, command, app, call]() mutable { command->glue(app, call); };
  if (command->mode == Mode::blocking)
    core::Runtime::instance().spawn_blocking(std::move(task));
  else
    spawn_(std::move(task));
  return true;
}

}  // namespace dispatch
