/*
 * Speaks text through two threads joined by queues: one cleans each sentence and may synthesise it
 * to a WAV file, the other plays the results in order, so the next sentence can be prepared while
 * the current one is heard. A pipe remembers the GEN value it was given; stop_all() raises GEN,
 * which makes running pipes drop their remaining work, and ends the current player. Callers push
 * pieces and then call finish(), which waits for the last sound and collects the report.
 */
#include "voice/pipeline.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "voice/kokoro.h"
#include "voice/microphone.h"
#include "voice/system_voices.h"
#include "zun_core/folders.h"
#include "zun_core/settings.h"
#include "zun_core/speech_text.h"
#include "zun_core/voice_state.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

// An unbounded first-in-first-out queue: a sender never waits, a receiver waits for an item
// or the end.
template <class T>
class Queue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || abandoned_) return;
      items_.push_back(std::move(item));
    }
    // Notified after the mutex is released, so the woken receiver does not run straight into a
    // held lock.
    ready_.notify_one();
  }
  // The next item; nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    // The condition is checked again after each wake-up, since a wait can end without a
    // notification. Items queued before close() are still handed out.
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The receiver has stopped: what is queued and what comes later is dropped.
  void abandon() {
    // Nobody needs waking: the receiver is the one that calls this.
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  bool abandoned_ = false;
};

struct Say {
  std::string text;
};
// The job owns its file: whoever takes it from the queue must delete it, played or not.
struct Wav {
  fs::path file;
};
using Job = std::variant<Say, Wav>;

// The error code form does not throw on a failed delete; an exception leaving a playback thread
// would end the process.
void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace

std::atomic<std::uint64_t> GEN{0};

namespace play_pid {
// The process id of the running WAV player, or empty when there is none to stop.
core::PoisonMutex<std::optional<pid_t>>& P() {
  static core::PoisonMutex<std::optional<pid_t>> cell;
  return cell;
}
}  // namespace play_pid

// Owned jointly by the pipe and both threads, so detached threads can go on using it after the
// pipe is gone. The settings down to `speed` are written before the threads start and only read
// afterwards; the results further down each have a mutex.
struct TtsPipe::Shared {
  std::shared_ptr<const Settings> settings;
  std::function<void()> on_first_audio;
  bool kokoro = false;
  std::string voice;
  std::uint64_t generation = 0;
  Clock::time_point started;
  double speed = 1.0;

  Queue<std::string> sentences;
  Queue<Job> jobs;

  std::mutex first_audio_mutex;
  std::optional<std::uint64_t> first_audio_ms;
  std::mutex synth_mutex;
  std::vector<std::uint64_t> synth_ms;
  std::mutex engine_mutex;
  std::string engine;
  bool engine_ok = true;

  bool stale() const { return GEN.load() != generation; }

  void synthesize() {
    while (auto piece = sentences.pop()) {
      if (stale()) {
        // Later pushes are dropped from here on, so a caller that is still sending does not fill a
        // queue nobody reads.
        sentences.abandon();
        break;
      }
      std::string cleaned = zun_core::clean_for_speech(*piece);
      // A piece with nothing left to speak makes no job and does not count as first audio.
      if (cleaned.empty()) continue;
      if (!kokoro) {
        jobs.push(Say{std::move(cleaned)});
        continue;
      }
      // A stop during this call is not noticed here; the finished file is still queued, and play()
      // deletes it unplayed.
      auto done = kokoro_synth(*settings, cleaned, kokoro_voice_for(voice), speed);
      if (done) {
        {
          std::lock_guard lock(synth_mutex);
          synth_ms.push_back(done->ms);
        }
        jobs.push(Wav{done->wav});
        continue;
      }
      {
        // The report names the fallback from now on, but `kokoro` stays true, so the next sentence
        // tries synthesis again.
        std::lock_guard lock(engine_mutex);
        engine = "apple";
      }
      zun_core::set_failure("synthesis-failed");
      zun_core::log("voice=apple reason=kokoro-synthesis-failed; repair local voice in Settings");
      jobs.push(Say{std::move(cleaned)});
    }
    // Reached after a stop as well as at the normal end; without it play() would wait for ever.
    jobs.close();
  }

  void play() {
    bool first = true;
    while (auto job = jobs.pop()) {
      if (stale()) {
        if (auto* wav = std::get_if<Wav>(&*job)) remove_quietly(wav->file);
        // Goes on instead of leaving the loop, so that every queued WAV file is removed.
        continue;
      }
      // True for the first job only; the time is taken just before its sound is started, whichever
      // kind it is.
      if (std::exchange(first, false)) {
        {
          std::lock_guard lock(first_audio_mutex);
          first_audio_ms = core::millis_since(started);
        }
        if (on_first_audio) on_first_audio();
      }
      if (auto* say = std::get_if<Say>(&*job)) {
        auto spoken = speak_system_voice(*settings, say->text, voice);
        // Both an error and a plain false count as failed speech; later sentences are still tried.
        if (!spoken || !*spoken) {
          std::lock_guard lock(engine_mutex);
          engine_ok = false;
        }
      } else {
        const fs::path& file = std::get<Wav>(*job).file;
        play_wav(*settings, file);
        remove_quietly(file);
      }
    }
  }
};

TtsPipe TtsPipe::start(std::shared_ptr<const Settings> settings, std::function<void()> on_first_audio, bool kokoro,
                       std::string voice, std::uint64_t generation, Clock::time_point started, double speed) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->on_first_audio = std::move(on_first_audio);
  shared->kokoro = kokoro;
  shared->voice = std::move(voice);
  shared->generation = generation;
  shared->started = started;
  shared->speed = speed;
  shared->engine = kokoro ? "kokoro" : "apple";
  TtsPipe pipe;
  pipe.shared_ = shared;
  // Each thread captures its own shared pointer by value, after all the fields above are filled
  // in.
  pipe.synthesis_ = std::thread([shared] { shared->synthesize(); });
  pipe.playback_ = std::thread([shared] { shared->play(); });
  return pipe;
}

TtsPipe::TtsPipe(TtsPipe&&) noexcept = default;

TtsPipe::~TtsPipe() {
  // A moved-from pipe has no shared state and nothing to end.
  if (!shared_) return;
  shared_->sentences.close();
  // Destroying a joinable thread would terminate the program. After finish() neither thread is
  // joinable, so nothing is detached.
  if (synthesis_.joinable()) synthesis_.detach();
  if (playback_.joinable()) playback_.detach();
}

void TtsPipe::push(std::string piece) { shared_->sentences.push(std::move(piece)); }

SpeechReport TtsPipe::finish() {
  // Closing comes first, since the synthesis thread ends only once its queue is closed; it then
  // closes the job queue, which lets playback end.
  shared_->sentences.close();
  if (synthesis_.joinable()) synthesis_.join();
  if (playback_.joinable()) playback_.join();
  SpeechReport report;
  {
    std::lock_guard lock(shared_->first_audio_mutex);
    report.first_audio_ms = shared_->first_audio_ms;
  }
  {
    std::lock_guard lock(shared_->synth_mutex);
    report.synth_ms = shared_->synth_ms;
  }
  std::lock_guard lock(shared_->engine_mutex);
  report.engine = shared_->engine;
  report.ok = shared_->engine_ok;
  return report;
}

void play_wav(const Settings& settings, const fs::path& file) {
  // The lease lasts until the player has ended. While the room holds the microphone, the file is
  // not played.
  auto lease = one_to_one_lease();
  if (!lease) return;
  auto player = core::ChildProcess::start(settings.player->play(file));
  if (!player) return;
  const pid_t pid = player->pid();
  *play_pid::P().lock_ignoring_poison() = pid;
  player->wait([pid] {
    auto cell = play_pid::P().lock_ignoring_poison();
    if (*cell == pid) cell->reset();  // a later player's pid stays for its own stop
  });
}

void stop_all() {
  // Raised before the player is ended, so the playback thread finds itself stale and does not
  // start the next sentence.
  GEN.fetch_add(1);
  auto cell = play_pid::P().lock();
  if (!cell) return;
  // Emptying the cell keeps a second stop from signalling the same process id again.
  if (auto pid = std::exchange(**cell, std::nullopt)) core::signal_child(*pid, SIGTERM);
}

core::Result<bool> speak_text_with_voice(std::shared_ptr<const Settings> settings, std::string_view text,
                                         std::optional<std::string_view> backend,
                                         std::optional<std::string_view> voice) {
  if (CLAIMED.load()) return core::fail(kRoomHoldsMicrophone);
  // An absent backend compares unequal to "apple", so it leaves the choice to the setting.
  const bool kokoro =
      kokoro_ready() && zun_core::setting_str("tts", "auto") != "apple" && backend != "apple";
  zun_core::log(std::string("voice=") + (kokoro ? "kokoro" : "apple") + " reason=" + zun_core::voice_skip_reason(backend));
  // Read before the pipe starts, so a stop that arrives in between already makes the pipe stale.
  const std::uint64_t generation = GEN.load();
  const auto started = TtsPipe::Clock::now();
  std::string chosen = voice ? std::string(*voice) : zun_core::setting_str("kokoroVoice", "af_heart");
  auto pipe = TtsPipe::start(std::move(settings), {}, kokoro, std::move(chosen), generation, started,
                             zun_core::setting_speed());

  std::string_view rest = text;
  // `cut.end` counts from the start of `rest`, which moves past each piece and the blanks after
  // it.
  for (auto cut = zun_core::next_sentence(rest, false); cut.found; cut = zun_core::next_sentence(rest, false)) {
    pipe.push(std::string(rest.substr(0, cut.end)));
    rest = core::trim_start(rest.substr(cut.end));
  }
  // A last piece without a sentence end is spoken too.
  if (!core::is_blank(rest)) pipe.push(std::string(rest));
  const SpeechReport report = pipe.finish();

  std::string times = "[";
  // Two syntheses of 120 and 95 ms give "[120, 95]"; with none the list stays "[]".
  for (std::size_t i = 0; i < report.synth_ms.size(); ++i) times += (i ? ", " : "") + std::to_string(report.synth_ms[i]);
  times += "]";
  zun_core::log("speak voice=" + report.engine + " chars=" + std::to_string(core::count_scalars(text)) +
                " first_audio_ms=" + core::some_or_none(report.first_audio_ms) + " synth_ms=" + times +
                " total_ms=" + std::to_string(core::millis_since(started)));
  if (!report.ok) return core::fail(kSpeechFailed);
  return true;
}

}  // namespace voice
