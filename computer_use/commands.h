#pragma once
// The computer-use commands' rows for the command table.

#include <vector>

#include "dispatch/command.h"

namespace computer_use {

std::vector<dispatch::Command> commands();

}  // namespace computer_use
