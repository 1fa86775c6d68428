#pragma once
// Spoken replies: a reply is cut into pieces as it grows, and each piece goes through a pipe
// of two threads: synthesis (the Kokoro worker, or straight on for the system voice) and
// playback, strictly in order, so the next piece is synthesized while the current one plays.
//
// Cancellation: GEN, raised only by stop_all. Each pipe, and each chat turn, keeps the value
// it started with and drops its remaining work once GEN differs.
//
// Locks: each of a pipe's three cells (first audio, synthesis times, engine) is locked for one
// read or write and never together with another; play_pid::P only to store, clear or take the
// player's pid, never during playback. None is nested.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/poison_mutex.h"
#include "core/result.h"
#include "voice/settings.h"

namespace voice {

inline constexpr const char* kSpeechFailed = "Speech failed. Check Voice settings and repair the local voice.";

extern std::atomic<std::uint64_t> GEN;

namespace play_pid {
// The player child playing at this moment, if any.
core::PoisonMutex<std::optional<pid_t>>& P();
}  // namespace play_pid

struct SpeechReport {
  std::optional<std::uint64_t> first_audio_ms;
  std::vector<std::uint64_t> synth_ms;  // one per piece Kokoro rendered, in order
  std::string engine;                   // "kokoro", or "apple" when it never used or fell back from Kokoro
  bool ok = true;                       // false when the system voice failed for a piece
};

class TtsPipe {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the two threads. `on_first_audio` runs once, on the playback thread, just before
  // the first piece plays (the chat turn emits its speaking event there).
  static TtsPipe start(std::shared_ptr<const Settings> settings, std::function<void()> on_first_audio, bool kokoro,
                       std::string voice, std::uint64_t generation, Clock::time_point started, double speed);

  TtsPipe(TtsPipe&&) noexcept;
  TtsPipe& operator=(TtsPipe&&) = delete;
  TtsPipe(const TtsPipe&) = delete;
  TtsPipe& operator=(const TtsPipe&) = delete;
  // A pipe never finished closes its queue; its threads own what they share and finish on
  // their own.
  ~TtsPipe();

  // Queues one piece; never waits. Dropped after finish or once synthesis has stopped.
  void push(std::string piece);

  // Closes the queue and waits until everything queued was played, skipped or deleted.
  SpeechReport finish();

  struct Shared;

 private:
  TtsPipe() = default;
  std::shared_ptr<Shared> shared_;
  std::thread synthesis_;
  std::thread playback_;
};

// Plays one WAV file to its end under a one-to-one lease; nothing when the lease is refused or
// the player cannot start.
void play_wav(const Settings& settings, const std::filesystem::path& file);

// Raises GEN and ends the player playing now. A system voice being spoken goes on (the stop
// commands end it).
void stop_all();

// Speaks a whole text through a pipe without a speaking event and blocks until the last piece
// was played: true, kRoomHoldsMicrophone, or kSpeechFailed when the system voice failed.
core::Result<bool> speak_text_with_voice(std::shared_ptr<const Settings> settings, std::string_view text,
                                         std::optional<std::string_view> backend,
                                         std::optional<std::string_view> voice);

}  // namespace voice
