#pragma once
// The system voice: one text spoken by the speech sidecar when it is there, else by the
// system's speech tool with a natural American English voice, under a one-to-one lease, with
// the speech tool as the fallback when the first run fails. The speech tool renders to a
// scratch WAV that the audio player plays: the player's status is the run's, so speech that no
// sound server took is a failed run.
//
// Stops find the children to end in two records, each locked only to store, clear or take:
// speak_pid::CELL (the first run now being waited for) and running_speech() (every run, the
// fallback too). A run is forgotten in both after it has ended and before it is reaped, so a
// stop never signals a pid that another process may have taken. Neither lock is held while a
// child runs, and they are never held together.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.h"
#include "core/result.h"
#include "platform/speech.h"
#include "voice/settings.h"

namespace voice {

namespace speak_pid {
// The pid of the first run that speak_system_voice is waiting for, if any.
core::PoisonMutex<std::optional<pid_t>>& CELL();
}  // namespace speak_pid

// Every speech child running now (the renderer and the player included).
class RunningSpeech {
 public:
  void add(pid_t pid);
  void remove(pid_t pid);
  // Sends `signo` to each of them.
  void signal_all(int signo);
  std::set<pid_t> pids() const;

 private:
  mutable std::mutex mutex_;
  std::set<pid_t> pids_;
};
RunningSpeech& running_speech();

inline constexpr const char* kCannotListVoices = "Could not list Mac voices";
inline constexpr const char* kNoNaturalVoice =
    "No natural en-US Mac voice is available. Download one in System Settings \u2192 Accessibility \u2192 Spoken "
    "Content \u2192 System Voice \u2192 Manage Voices.";

// Speaks `text` (style "warm" when none is given) and blocks until it has been said: true when
// a run ended with status 0 or was ended by a stop (GEN raised meanwhile; no fallback then),
// false when the fallback ran and failed, or an error text (the room holds the microphone, no
// voice, a run that cannot start).
core::Result<bool> speak_system_voice(const Settings& settings, std::string_view text,
                                      std::optional<std::string_view> style);

// The system voice for a style ("warm", "calm", "bright", "clear"; anything else is warm):
// en_US voices only, novelty voices left out, premium before enhanced before plain, then the
// style's preference order, then the name in byte order.
core::Result<std::string> say_voice(const Settings& settings, std::string_view style);
core::Result<std::string> pick_voice(const std::vector<platform::SystemVoice>& voices, std::string_view style);

// The reader of the macOS `say -v ?` listing ("Name  en_US  # sample"): its en_US voices.
std::vector<platform::SystemVoice> read_say_voices(std::string_view listing);

}  // namespace voice
