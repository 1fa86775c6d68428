// The assembled command table, as a whole.

#include "app/commands.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace app {
namespace {

TEST(CommandTable, OnlyTheCelebrationHoldsTheMainThread) {
  // Every other row runs as a task of the runtime, however long it waits. A row on the main
  // thread holds the event loop, and with it every call behind it and Stop.
  std::vector<std::string_view> on_main_thread;
  for (const auto& row : command_table())
    if (row.mode == dispatch::Mode::main_thread) on_main_thread.push_back(row.name);
  EXPECT_EQ(on_main_thread, std::vector<std::string_view>{"app_update_celebration"});
}

}  // namespace
}  // namespace app
