#pragma once
// Selvane, the speech sidecar: four command lines, each answered on standard output, and an
// exit status that says whether it worked.
//   listen SECONDS          records the default source for at most SECONDS (1 to 120; more is
//                           cut) or until speech ends after it began; the last line is the reply
//                           object {"ok","text"[,"error","detail"]}; exit 0 only when ok.
//   transcribe PATH         the text heard in an audio file; exit 0. An unreadable file exits
//                           1 with a one-line reason on standard error.
//   speak --voice STYLE TEXT  says TEXT through the sound server; exit 0 only when it played.
//   voices                  {"styles":{...},"naturalDownloaded":false,"unavailable":...}.
// Anything else exits 2 with a usage line on standard error. Nothing else is written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/audio_player.h"
#include "platform/speech.h"
#include "voice/recognizer/recognizer.h"

namespace selvane {

inline constexpr std::uint64_t kLongestListen = 120;  // seconds
// Files beyond either limit are refused before anything is decoded.
inline constexpr std::uintmax_t kLargestFile = std::uintmax_t{256} << 20;  // bytes
inline constexpr double kLongestFile = 3'600;                             // seconds of audio

// The styles a caller may ask for; any other speaks as "warm".
inline constexpr std::string_view kStyles[] = {"warm", "calm", "bright", "clear"};

struct Settings {
  voice::RecognizerSettings recognizer{};
  platform::EspeakSettings espeak{};
  platform::AudioPlayerSettings player{};
  // The sound server; empty: libpulse's own choice (PULSE_SERVER, else the session's).
  std::string server{};
  // How long the sound server may take to connect and to open the source.
  std::chrono::milliseconds connect_limit{3'000};
};

// What one run prints and how it ends.
struct Reply {
  int status = 0;
  std::string out{};
  std::string err{};
};

// Runs one command line (the arguments after the program's name).
Reply run(std::span<const std::string> args, const Settings& settings);

// The seconds of "listen": a whole number, kept within 1..kLongestListen; nothing for anything
// else.
std::optional<std::uint64_t> listen_seconds(std::string_view text);

// The pieces, for the command lines above.
Reply listen(const Settings& settings, std::uint64_t seconds);
Reply speak(const Settings& settings, std::string_view style, std::string_view text);
Reply voices(const Settings& settings);

// The words heard in an audio file: any format libsndfile reads, mixed to mono and brought to
// 16 kHz. Fails with a one-line reason naming the file.
core::Result<std::string> transcribe(const Settings& settings, const std::filesystem::path& file);

}  // namespace selvane
