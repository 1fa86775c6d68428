/*
 * Serves calls from a table that is sorted and given its lanes once, at construction, and only
 * read after that. A call passes admission, then a binary search by name, and then its glue runs
 * here or goes to the spawner. Rows and lanes share one order, so a row's offset also picks its
 * lane.
 */
#include "dispatch/router.h"

#include <algorithm>
#include <stdexcept>

#include "core/tasks.h"
#include "shell/window.h"

namespace dispatch {
namespace {
// Names in the table must be 7 to 33 characters long: find refuses others before it searches, so a
// row outside these bounds could not be reached.
constexpr std::size_t kShortestName = 7;
constexpr std::size_t kLongestName = 33;
}  // namespace

Router::Router(std::vector<Command> commands, Spawn spawn) : spawn_(std::move(spawn)) {
  std::sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < commands.size(); ++i) {
    if (commands[i].name == commands[i - 1].name)
      throw std::logic_error("command listed twice: " + std::string(commands[i].name));
  }
  auto table = std::make_shared<Table>();
  table->rows = std::move(commands);
  table->lanes.reserve(table->rows.size());
  for (std::size_t i = 0; i < table->rows.size(); ++i) table->lanes.push_back(std::make_shared<Lane::element_type>());
  table_ = std::move(table);
  if (!spawn_) spawn_ = [](std::function<void()> task, Lane lane) {
    core::Runtime::instance().spawn(std::move(task), std::move(lane));
  };
}

const Command* Router::find(std::string_view name) const {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  const auto& rows = table_->rows;
  auto it = std::lower_bound(rows.begin(), rows.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  // The search gives the first row not below the name, which may be another command, so equality
  // still has to be checked.
  if (it == rows.end() || it->name != name) return nullptr;
  return &*it;
}

bool Router::handle(shell::AppHandle& app, shell::Invoke& call) const {
  // Comes before the lookup, so another view gets the same refusal for known and unknown names.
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
  // The task holds the table, so the command outlives any handler that goes away. The call
  // moves into it: nothing here touches it again.
  auto task = [table = table_, command, app, call = std::move(call)]() mutable { command->glue(app, call); };
  spawn_(std::move(task), table_->lanes[static_cast<std::size_t>(command - table_->rows.data())]);
  return true;
}

}  // namespace dispatch
