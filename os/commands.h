#pragma once
// The front end's commands of the OS module: qv_take_link.

#include <vector>

#include "dispatch/command.h"

namespace os {

std::vector<dispatch::Command> commands();

}  // namespace os
