/*
 * Builds the command that plays a sound file, the configured tool with the file's path as its
 * single argument, and leaves starting and ending the child to the caller.
 */
#include "platform/audio_player.h"

#include <utility>

namespace platform {
namespace {

class Paplay final : public AudioPlayer {
 public:
  explicit Paplay(AudioPlayerSettings settings) : settings_(std::move(settings)) {}
  core::ChildRequest play(const std::filesystem::path& file) const override {
    return {.program = settings_.tool, .args = {file.string()}};
  }

 private:
  AudioPlayerSettings settings_;
};

}  // namespace

std::shared_ptr<AudioPlayer> paplay_player(AudioPlayerSettings settings) {
  return std::make_shared<Paplay>(std::move(settings));
}

}  // namespace platform
