#pragma once
// Voice notes: a recording from the page converted by ffmpeg to 16 kHz mono and transcribed by
// a local whisper tool, in a private temporary folder that is gone after every call.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "site_review/capture.h"

namespace site_review::capture {

inline constexpr const char* kNoWhisper = "No local whisper found. Use Dictation (fn fn).";
inline constexpr const char* kNoFfmpeg = "ffmpeg not found";
inline constexpr const char* kNoAudio = "No audio recorded";
inline constexpr const char* kUnreadableRecording = "Couldn’t read the recording. ";
inline constexpr const char* kWhisperMissing = "whisper missing";
inline constexpr const char* kModelMissing = "model missing";
inline constexpr const char* kTranscriptionFailed = "Transcription failed. ";

inline constexpr std::size_t kMaxRecordingBytes = 40'000'000;

// sr_whisper_info: "whisper.cpp", "mlx_whisper" or "whisper", or none when ffmpeg or every
// engine is missing.
std::optional<std::string> engine(const Settings& settings);

// The first whisper.cpp model file that exists: ~/.cache/whisper.cpp's, then the shared ones.
std::optional<std::filesystem::path> model_file(const Settings& settings);

// sr_transcribe: the transcript's words joined by single spaces (empty when nothing was heard).
core::Result<std::string> sr_transcribe(const Settings& settings, std::string_view b64);

// The words of `text` (split at runs of Unicode white space) joined by single spaces.
std::string join_words(std::string_view text);

}  // namespace site_review::capture
