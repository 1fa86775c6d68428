/*
 * Speaks one text by starting speech children one after another and blocking on each.
 * speak_system_voice takes the lease, notes GEN, then runs the sidecar or, without one, renders
 * and plays a WAV; a run that ends badly is tried once more through the renderer unless GEN has
 * moved. The children pass through run_speech, which keeps the two records that a stop reads.
 * Voice choice is separate: say_voice fetches the list and pick_voice ranks it without touching
 * shared state.
 */
#include "voice/system_voices.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <tuple>

#include "core/process.h"
#include "core/scratch.h"
#include "core/text.h"
#include "voice/microphone.h"
#include "voice/pipeline.h"
#include "voice/sidecar.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compared with base_name results, so entries are lower case and carry no parenthesis. The size
// must match the list: spare elements would be empty strings and rule out a voice with an empty
// base name.
constexpr std::array<std::string_view, 19> kNoveltyVoices = {
    "albert", "bad news", "bahh",       "bells",      "boing",  "bubbles",  "cellos", "deranged", "fred", "good news",
    "hysterical", "jester", "junior", "organ", "superstar", "trinoids", "whisper", "wobble", "zarvox"};

using Preference = std::array<std::string_view, 6>;
// The four lists hold the same six base names, so a style changes their order and not their
// membership.
constexpr Preference kWarm = {"samantha", "ava", "susan", "allison", "zoe", "victoria"};
constexpr Preference kCalm = {"susan", "samantha", "ava", "allison", "victoria", "zoe"};
constexpr Preference kBright = {"zoe", "victoria", "allison", "ava", "samantha", "susan"};
constexpr Preference kClear = {"ava", "allison", "samantha", "zoe", "susan", "victoria"};

const Preference& preference_for(std::string_view style) {
  if (style == "calm") return kCalm;
  if (style == "bright") return kBright;
  if (style == "clear") return kClear;
  return kWarm;
}

// "Ava (Premium)" becomes "ava (premium)", is cut to "ava " and trimmed to "ava".
std::string base_name(std::string_view name) {
  std::string lower = core::to_lower(name);
  if (auto paren = lower.find('('); paren != std::string::npos) lower.resize(paren);
  return std::string(core::trim(lower));
}

// Runs one speech child to its end, listed among the running speech (and in the cell, for
// the first run) until it has ended.
core::Result<core::ExitStatus> run_speech(const core::ChildRequest& request, bool record_in_cell) {
  auto child = TRY(core::ChildProcess::start(request));
  const pid_t pid = child.pid();
  running_speech().add(pid);
  if (record_in_cell) *speak_pid::CELL().lock_ignoring_poison() = pid;
  return child.wait([&] {
    // This block ends the cell's lock before remove() takes the other one.
    if (record_in_cell) {
      auto cell = speak_pid::CELL().lock_ignoring_poison();
      if (*cell == pid) cell->reset();  // a later run's pid stays for its own stop
    }
    running_speech().remove(pid);
  });
}

std::atomic<std::uint64_t> WAV_N{0};

// The system voice: the text rendered to a scratch WAV, then played by the audio player. The
// player's status is the run's (the renderer ends well whether or not anything can be heard).
// A stop between the two leaves the player unstarted.
core::Result<core::ExitStatus> run_system_voice(const Settings& settings, std::string_view voice, std::string_view text,
                                                bool record_in_cell, std::uint64_t generation) {
  const fs::path wav = TRY(core::scratch_dir()) /
                       ("tolvekos-say-" + std::to_string(::getpid()) + "-" + std::to_string(WAV_N.fetch_add(1)) + ".wav");
  // Removes the WAV on every way out, a failed render included. It refers to `wav`, which must be
  // declared first so that it outlives the guard.
  struct Removed {
    const fs::path& file;
    ~Removed() { ::unlink(file.c_str()); }
  } removed{wav};
  const auto rendered = TRY(run_speech(settings.speech->render(voice, text, wav.string()), record_in_cell));
  if (!rendered.success()) return rendered;
  // With GEN at 7 on entry and 8 here, the result looks like a child ended by SIGTERM, which does
  // not count as success.
  if (GEN.load() != generation) return core::ExitStatus{.code = std::nullopt, .signal = SIGTERM};  // stopped meanwhile
  return run_speech(settings.player->play(wav), record_in_cell);
}

}  // namespace

namespace speak_pid {
core::PoisonMutex<std::optional<pid_t>>& CELL() {
  static core::PoisonMutex<std::optional<pid_t>> cell;
  return cell;
}
}  // namespace speak_pid

void RunningSpeech::add(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.insert(pid);
}

void RunningSpeech::remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.erase(pid);
}

// The lock stays held while signalling, so remove() waits and no listed child can be reaped in
// between.
void RunningSpeech::signal_all(int signo) {
  std::lock_guard lock(mutex_);
  for (pid_t pid : pids_) core::signal_child(pid, signo);
}

std::set<pid_t> RunningSpeech::pids() const {
  std::lock_guard lock(mutex_);
  return pids_;
}

RunningSpeech& running_speech() {
  static RunningSpeech instance;
  return instance;
}

std::vector<platform::SystemVoice> read_say_voices(std::string_view listing) {
  // The views below point into this decoded copy, so it must outlive the loop.
  const std::string text = core::decode_lossy(listing);
  std::vector<platform::SystemVoice> voices;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t at = line.find("en_US");
    if (at == std::string_view::npos) continue;
    // Rejects a longer locale: after "en_US" in "en_US_x  #" comes "_x", not the sample's '#'.
    if (!core::trim_start(line.substr(at + 5)).starts_with('#')) continue;
    voices.push_back({std::string(core::trim(line.substr(0, at))), "en_US"});
  }
  return voices;
}

core::Result<std::string> pick_voice(const std::vector<platform::SystemVoice>& voices, std::string_view style) {
  const Preference& order = preference_for(style);
  // Tuples compare from the left and the smallest wins, so quality beats style: for warm, "Ava
  // (Premium)" starts (0, 1) and "Samantha" (2, 0). The name settles ties, whatever the listing
  // order.
  std::optional<std::tuple<int, std::size_t, std::string>> best;
  for (const auto& voice : voices) {
    if (voice.locale != "en_US") continue;
    const std::string base = base_name(voice.name);
    if (std::find(kNoveltyVoices.begin(), kNoveltyVoices.end(), base) != kNoveltyVoices.end()) continue;
    const std::string lower = core::to_lower(voice.name);
    const int quality = lower.find("premium") != std::string::npos    ? 0
                        : lower.find("enhanced") != std::string::npos ? 1
                                                                      : 2;
    const auto pos = std::find(order.begin(), order.end(), base);
    // 99 lies past the last index, 5, so unlisted voices rank after listed ones of the same
    // quality.
    const std::size_t preference = pos == order.end() ? 99 : static_cast<std::size_t>(pos - order.begin());
    auto candidate = std::make_tuple(quality, preference, voice.name);
    if (!best || candidate < *best) best = std::move(candidate);
  }
  if (!best) return core::fail(kNoNaturalVoice);
  return std::get<2>(*best);
}

core::Result<std::string> say_voice(const Settings& settings, std::string_view style) {
  auto voices = settings.speech->voices();
  // The listing's own error is replaced; an empty list goes on and fails with kNoNaturalVoice.
  if (!voices) return core::fail(kCannotListVoices);
  return pick_voice(*voices, style);
}

core::Result<bool> speak_system_voice(const Settings& settings, std::string_view text,
                                      std::optional<std::string_view> style) {
  auto lease = TRY(one_to_one_lease());
  // Read before the first child starts, so a stop during it shows as a changed GEN.
  const std::uint64_t generation = GEN.load();
  const auto started = Clock::now();
  const std::string_view chosen = style.value_or("warm");
  log("voice=apple");

  core::Result<core::ExitStatus> ran = core::fail("");
  if (auto sidecar = sidecar_path(settings)) {
    ran = run_speech({.program = sidecar->string(), .args = sidecar_speak_args(chosen, text)}, true);
  } else {
    ran = run_system_voice(settings, TRY(say_voice(settings, chosen)), text, true, generation);
  }
  // A run that could not start ends the call; the fallback is for runs that started and failed.
  if (!ran) {
    log("tts spawn failed: " + ran.error());
    return core::fail(ran.error());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log(std::string("tts done ok=") + (ran->success() ? "true" : "false") + " ms=" + std::to_string(ms) +
      " chars=" + std::to_string(core::count_scalars(text)));
  if (ran->success()) return true;
  // Ended by a stop: speaking the text again would undo it.
  if (GEN.load() != generation) return true;

  const std::string voice = TRY(say_voice(settings, chosen));
  // Passing false keeps the fallback out of the cell, so only running_speech() lists it.
  auto fallback = TRY(run_system_voice(settings, voice, text, false, generation));
  return fallback.success();
}

}  // namespace voice
