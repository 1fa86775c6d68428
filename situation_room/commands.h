#pragma once
// The room's rows of the command table, and the program's one bridge to its audio helper.

#include <memory>
#include <vector>

#include "dispatch/command.h"
#include "situation_room/bridge.h"

namespace situation_room {

// Created on first use with the program's own services; its events go to every window of
// `app` (one application handle serves the whole run).
std::shared_ptr<Bridge> room_bridge(const shell::AppHandle& app);

std::vector<dispatch::Command> commands();

}  // namespace situation_room
