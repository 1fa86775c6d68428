#pragma once
// The application's command table: every subsystem's rows, assembled once.

#include <vector>

#include "app/run.h"
#include "dispatch/command.h"

namespace app {

// The application shell's own commands.
std::vector<dispatch::Command> shell_commands();

// Every command the front end can call, from all subsystems, over these platform services.
std::vector<dispatch::Command> command_table(const PlatformServices& platform = default_platform_services());

}  // namespace app
