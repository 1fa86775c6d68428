#pragma once
// The system's speech tool: its voices, the command that speaks a text aloud and the one that
// renders it to a sound file. Commands are handed back, not run, so the caller can keep the
// child's pid for a stop.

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
  // Speaks `text` with the voice through the sound server. The text can never be read as an
  // option of the tool.
  virtual core::ChildRequest speak(std::string_view voice, std::string_view text) const = 0;
  // Renders `text` into the WAV file `out`.
  virtual core::ProcessRequest render(std::string_view voice, std::string_view text, std::string_view out) const = 0;
};

struct EspeakSettings {
  std::string tool = "/usr/bin/espeak-ng";  // absolute path
};

// espeak-ng: `--voices` lists the voices (a language such as "en-us" becomes the locale
// "en_US"; names are shown with '_' for spaces and taken back with spaces), `-v NAME -- TEXT`
// speaks, `-w FILE` renders.
std::shared_ptr<SpeechTool> espeak_speech(EspeakSettings settings = {});

// The reader of `espeak-ng --voices` output, one entry per voice line.
std::vector<SystemVoice> read_espeak_voices(std::string_view listing);

}  // namespace platform
