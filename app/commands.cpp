#include "app/commands.h"

#include <string>

#include "app/log/log.h"
#include "core/text.h"

namespace app {
namespace {

constexpr std::size_t kUiLineLimit = 600;  // Unicode scalar values, not bytes

bool app_log(const std::string& line) {
  std::string message = "[ui] ";
  message += core::cut_scalars(line, kUiLineLimit);
  app_log_line(message);
  return true;
}

}  // namespace

std::vector<dispatch::Command> shell_commands() {
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("app_log", &app_log, dispatch::arg<std::string>("line")));
  return rows;
}

std::vector<dispatch::Command> command_table() {
  auto rows = shell_commands();
  return rows;
}

}  // namespace app
