#pragma once
// Turning recorded speech into text, and the report of which voice engines would be used now.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "voice/settings.h"

namespace voice {

// The engines the system would use right now; built afresh on every call, starting nothing.
struct SelvaneStatus {
  std::string stt;   // "apple-speech-sidecar", "whisper.cpp" or "fixture"
  std::string tts;   // "kokoro" or "avspeech-say"
  std::string wake;  // "porcupine", "openWakeWord" or "fixture"
  std::string detail;
  bool conversation_ready = true;
};
// {"stt","tts","wake","conversationReady","detail"}, in this order.
void to_json(core::OrderedJson& out, const SelvaneStatus& status);

SelvaneStatus engine_status(const Settings& settings);

// The sidecar's `voices` document as it printed it, else the default
// {"styles":{},"naturalDownloaded":false,"unavailable":true}.
core::Json system_voice_status(const Settings& settings);

// The sidecar's `transcribe`; when it ran and failed, the whisper tools. A sidecar that cannot
// be started is the answer (the system's text); nothing else is tried then. A path beginning
// with "-" is passed as "./" + path, so no tool reads it as an option.
core::Result<std::string> transcribe_file(const Settings& settings, std::string path);

// The bytes written whole to a fresh tolvekos-bytes-<ms>.wav in the scratch folder and
// transcribed; the file is removed after a transcript, kept after a failure.
core::Result<std::string> transcribe_bytes(const Settings& settings, const std::vector<std::uint8_t>& bytes);

// A new, empty file <scratch folder>/<prefix><ms since the epoch><".wav">, or with "-<n>"
// before the extension when a file of that name is there already. Never follows a link.
core::Result<std::filesystem::path> new_scratch_file(std::string_view prefix, std::string_view bytes = {});

}  // namespace voice
