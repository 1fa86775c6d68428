#pragma once
// The room's rows of the command table, and the program's one bridge to its audio helper.

#include <memory>
#include <vector>

#include "dispatch/command.h"
#include "situation_room/bridge.h"
#include "voice/settings.h"
#include "zun_agent/settings.h"

namespace situation_room {

// Created on first use with the program's own services (the chair's voice synthesized with
// `voice`); its events go to every window of `app`. One application handle and one set of
// voice settings serve the whole run, so the first caller's are the bridge's.
std::shared_ptr<Bridge> room_bridge(const shell::AppHandle& app, std::shared_ptr<const voice::Settings> voice);

// The chair asks the agent's own model service (`agent`), and the room speaks with its voice
// settings.
std::vector<dispatch::Command> commands(
    std::shared_ptr<const zun_agent::Settings> agent = std::make_shared<const zun_agent::Settings>());

}  // namespace situation_room
