#pragma once
// The system's speech tool: its voices and the command that renders a text to a sound file.
// Speech is rendered and then played by the audio player (audio_player.h): a tool that speaks
// aloud itself may end well when no sound could be heard. The command is handed back, not run,
// so the caller can keep the child's pid for a stop.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace platform {

struct SystemVoice {
  std::string name;    // as the tool takes it to pick the voice
  std::string locale;  // "en_US"
};

class SpeechTool {
 public:
  virtual ~SpeechTool() = default;
  // Every voice the tool lists; an error when the tool cannot be run.
  virtual core::Result<std::vector<SystemVoice>> voices() = 0;
  // Renders `text` with the voice into the WAV file `out`. The text can never be read as an
  // option of the tool.
  virtual core::ChildRequest render(std::string_view voice, std::string_view text, std::string_view out) const = 0;
};

struct EspeakSettings {
  std::string tool = "/usr/bin/espeak-ng";  // absolute path
};

// espeak-ng: `--voices` lists the voices (a language such as "en-us" becomes the locale
// "en_US"; names are shown with '_' for spaces and taken back with spaces), `-v NAME -w FILE --
// TEXT` renders.
std::shared_ptr<SpeechTool> espeak_speech(EspeakSettings settings = {});

// The reader of `espeak-ng --voices` output, one entry per voice line.
std::vector<SystemVoice> read_espeak_voices(std::string_view listing);

}  // namespace platform
