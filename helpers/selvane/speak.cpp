// "speak" and "voices": espeak-ng renders the text to a scratch WAV that the audio player
// plays, the road the program's own system voice takes, so speech that no sound server took
// is a failed run.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/json.h"
#include "core/process.h"
#include "core/scratch.h"
#include "helpers/selvane/selvane.h"

namespace selvane {
namespace {

// Every style speaks with the first US English voice espeak-ng lists (by name).
core::Result<std::optional<platform::SystemVoice>> us_voice(platform::SpeechTool& tool) {
  auto listed = tool.voices();
  if (!listed) return core::fail("espeak-ng cannot list its voices: " + listed.error());
  std::optional<platform::SystemVoice> best;
  for (auto& voice : *listed)
    if (voice.locale == "en_US" && (!best || voice.name < best->name)) best = std::move(voice);
  return best;
}

// A stop (SIGTERM from the program that started us, SIGINT, SIGHUP) must silence the speech at
// once, and our children lead process groups of their own: the stop is waited for here and
// passed on to the running child.
class Stops {
 public:
  Stops() {
    sigemptyset(&set_);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, signo);
    pthread_sigmask(SIG_BLOCK, &set_, &before_);
  }
  ~Stops() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  Stops(const Stops&) = delete;
  Stops& operator=(const Stops&) = delete;

  // Runs the child to its end, or ends it when a stop comes: then the stop's number.
  struct Ran {
    core::ExitStatus status;
    int stopped_by = 0;
  };
  core::Result<Ran> run(const core::ChildRequest& request) {
    auto child = TRY(core::ChildProcess::start(request));
    for (;;) {
      if (auto ended = TRY(child.try_wait())) return Ran{.status = *ended};
      timespec wait{.tv_sec = 0, .tv_nsec = 20'000'000};
      if (const int signo = sigtimedwait(&set_, nullptr, &wait); signo > 0) {
        child.kill();
        return Ran{.status = child.wait(), .stopped_by = signo};
      }
    }
  }

 private:
  sigset_t set_{};
  sigset_t before_{};
};

Reply failed(std::string why) { return {.status = 1, .err = "Selvane: " + why + "\n"}; }

}  // namespace

Reply speak(const Settings& settings, std::string_view /*style*/, std::string_view text) {
  Stops stops;
  auto tool = platform::espeak_speech(settings.espeak);
  auto voice = us_voice(*tool);
  if (!voice) return failed(voice.error());
  if (!*voice) return failed("espeak-ng has no US English voice");
  auto folder = core::scratch_dir();
  if (!folder) return failed(folder.error());
  const std::filesystem::path wav = *folder / ("tolvekos-selvane-" + std::to_string(::getpid()) + ".wav");
  struct Removed {
    const std::filesystem::path& file;
    ~Removed() { ::unlink(file.c_str()); }
  } removed{wav};

  const core::ChildRequest steps[] = {tool->render((*voice)->name, text, wav.string()),
                                      platform::paplay_player(settings.player)->play(wav)};
  const char* const failures[] = {"espeak-ng could not render the speech", "the sound server did not play the speech"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto ran = stops.run(steps[i]);
    if (!ran) return failed(ran.error());
    if (ran->stopped_by) return {.status = 128 + ran->stopped_by};
    if (!ran->status.success()) return failed(failures[i]);
  }
  return {};
}

Reply voices(const Settings& settings) {
  auto tool = platform::espeak_speech(settings.espeak);
  auto voice = us_voice(*tool);
  if (!voice) return failed(voice.error());
  core::OrderedJson doc;
  doc["styles"] = core::OrderedJson::object();
  if (*voice)
    for (std::string_view style : kStyles) doc["styles"][std::string(style)] = (*voice)->name;
  doc["naturalDownloaded"] = false;
  doc["unavailable"] = !voice->has_value();
  return {.out = core::dump_compact(doc) + "\n"};
}

}  // namespace selvane
