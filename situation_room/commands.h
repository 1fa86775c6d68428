#pragma once
// The room's rows of the command table, and the program's one bridge to its audio helper.

#include <memory>
#include <vector>

#include "dispatch/command.h"
#include "situation_room/bridge.h"
#include "voice/settings.h"

namespace situation_room {

// Created on first use with the program's own services (the chair's voice synthesized with
// `voice`); its events go to every window of `app`. One application handle and one set of
// voice settings serve the whole run, so the first caller's are the bridge's.
std::shared_ptr<Bridge> room_bridge(const shell::AppHandle& app, std::shared_ptr<const voice::Settings> voice);

std::vector<dispatch::Command> commands(
    std::shared_ptr<const voice::Settings> voice = std::make_shared<const voice::Settings>());

}  // namespace situation_room
