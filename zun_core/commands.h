#pragma once
// The front end's commands of the agent's foundations: settings, persona, hand-off, the sync
// folder and the self-test's questions. Each runs in its own task; its file work blocks that
// task.

#include <vector>

#include "dispatch/command.h"
#include "zun_core/handoff.h"

namespace zun_core {

std::vector<dispatch::Command> commands(HandoffServices handoff = {});

}  // namespace zun_core
