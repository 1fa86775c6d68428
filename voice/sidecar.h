#pragma once
// The speech sidecar Selvane: an outside program, looked for afresh on every use.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/settings.h"

namespace voice {

// The first that exists (links followed, any kind of file): with HOME unset none at all;
// $HOME/Library/Application Support/TolvekOS/bin/Selvane; Selvane in the folder of the
// running program. None when neither exists or the program's own path has no folder.
std::optional<std::filesystem::path> sidecar_path(const Settings& settings);

// The sidecar's arguments that speak `text` in a voice style.
std::vector<std::string> sidecar_speak_args(std::string_view style, std::string_view text);

}  // namespace voice
