#pragma once
// What the voice module reaches out to, and how long it waits. The production values are the
// defaults; tests build their own and pass them in.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_player.h"
#include "platform/speech.h"

namespace voice {

struct Settings {
  // The Kokoro worker: the wait for its ready line (the model loads first), for one reply
  // (a room line of 32,000 bytes takes a while), and the longest line it may write.
  std::chrono::milliseconds kokoro_ready_wait{120'000};
  std::chrono::milliseconds kokoro_reply_wait{600'000};
  std::size_t kokoro_line_limit = 64 * 1024;

  // The system voice, and the player of synthesized files.
  std::shared_ptr<platform::SpeechTool> speech = platform::espeak_speech();
  std::shared_ptr<platform::AudioPlayer> player = platform::paplay_player();

  // The link naming the running program, whose folder may hold the speech sidecar.
  std::filesystem::path executable_link = "/proc/self/exe";

  // Speech in: ffmpeg's input when `rec` is missing (timestamps from the samples, not the
  // clock, so "-t" counts audio actually recorded), the program (found on PATH) that opens the
  // microphone's settings, and the system voice that renders the self-test's hearing.
  std::vector<std::string> ffmpeg_input{"-f", "pulse", "-wallclock", "0", "-i", "default"};
  std::vector<std::string> microphone_settings{"gnome-control-center", "sound"};
  std::string hearing_voice = "en-us";
};

// Appends "[voice] " + message to the application log.
void log(std::string_view message);

}  // namespace voice
