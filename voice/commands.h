#pragma once
// The front end's speak and stop commands: voice_speak (a text through the spoken-reply pipe),
// voice_stop_speaking and voice_barge_in (everything the agent is saying stops at once).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "dispatch/command.h"
#include "voice/settings.h"

namespace voice {

inline constexpr const char* kSynthesisStopped = "Voice synthesis stopped unexpectedly";

// Refused while the room holds the microphone; true at once in self-test mode; otherwise it
// speaks, and answers kSynthesisStopped when the speech throws.
core::Result<bool> voice_speak(std::shared_ptr<const Settings> settings, const std::string& text,
                               const std::optional<std::string>& voice, const std::optional<std::string>& voice_id,
                               const std::optional<std::string>& backend);

// stop_all, then the system voice's recorded first run, then every speech child still running.
// Fails with the poisoned-lock text, after stop_all has run, when the first run's record is
// unusable.
core::Result<bool> voice_stop_speaking();

std::vector<dispatch::Command> commands(std::shared_ptr<const Settings> settings = std::make_shared<const Settings>());

}  // namespace voice
