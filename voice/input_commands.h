#pragma once
// The front end's speech-in commands: listening turns and one-shot listens, conversation mode,
// the wake-word and listening flags, transcription, the engine report and the self-test's
// hearing. Each blocks its own call's thread while recording and transcribing.

#include <memory>
#include <vector>

#include "dispatch/command.h"
#include "voice/settings.h"

namespace voice {

std::vector<dispatch::Command> input_commands(std::shared_ptr<const Settings> settings);

}  // namespace voice
