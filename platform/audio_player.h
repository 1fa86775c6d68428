#pragma once
// Plays one sound file to its end. The command is handed back, not run, so the caller can
// keep the child's pid: ending that child stops the sound at once.

#include <filesystem>
#include <memory>
#include <string>

#include "core/process.h"

namespace platform {

class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  virtual core::ChildRequest play(const std::filesystem::path& file) const = 0;
};

struct AudioPlayerSettings {
  std::string tool = "/usr/bin/paplay";  // absolute path
};

// `paplay FILE` to the PulseAudio server (or PipeWire's PulseAudio service) named by the
// environment. Without a sound server it ends at once with a failure, and nothing plays.
std::shared_ptr<AudioPlayer> paplay_player(AudioPlayerSettings settings = {});

}  // namespace platform
