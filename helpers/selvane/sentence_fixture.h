#pragma once
// What the sidecar's tests say and listen for: one sentence, rendered by espeak-ng at test time,
// that Debian's US English model gets right from espeak-ng's voice ("what is the weather
// tomorrow"). Most sentences do not survive that voice ("Open the door." comes back as "oh the
// ah"), so the tests assert this sentence's content words and nothing else.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "tests/support/desktop_session.h"
#include "tests/support/sound_server.h"

namespace selvane {

inline constexpr const char* kSentence = "What is the weather tomorrow?";
inline const std::vector<std::string> kContentWords = {"weather", "tomorrow"};

inline bool has_content_words(std::string_view text) {
  for (const auto& word : kContentWords)
    if (text.find(word) == std::string_view::npos) return false;
  return true;
}

// kSentence in espeak-ng's US voice as a WAV. `padded`: with 0.3 s of silence before and 1.5 s
// after, so that a listener on the sink's monitor hears the speech end while the sink still
// plays (an idle sink's monitor delivers next to nothing).
inline std::filesystem::path render_sentence(const std::filesystem::path& folder, bool padded) {
  const auto wav = folder / "sentence.wav";
  auto made = core::run_process({.program = "/usr/bin/espeak-ng",
                                 .args = {"-v", "en-us", "-w", wav.string(), "--", kSentence},
                                 .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(made && made->success()) << "espeak-ng";
  if (!padded) return wav;
  const auto out = folder / "sentence-padded.wav";
  auto pad = core::run_process({.program = "/usr/bin/sox",
                                .args = {wav.string(), out.string(), "pad", "0.3", "1.5"},
                                .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(pad && pad->success()) << "sox";
  return out;
}

// Waits until a client records from the server (the listener has its source open).
inline bool wait_for_recording(const testsupport::SoundServer& sound) {
  return testsupport::wait_until([&] { return !sound.pactl({"list", "short", "source-outputs"}).empty(); },
                                 std::chrono::seconds(30));
}

// Plays a file to the server's sink, to its end.
inline void play(const std::filesystem::path& wav) {
  auto played = core::run_process({.program = "/usr/bin/paplay", .args = {wav.string()}, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(played && played->success()) << "paplay";
}

}  // namespace selvane
