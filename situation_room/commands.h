#pragma once
// The room's rows of the command table.

#include <vector>

#include "dispatch/command.h"

namespace situation_room {

std::vector<dispatch::Command> commands();

}  // namespace situation_room
