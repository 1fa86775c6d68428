/*
 * Finds a seat's app by going from its desktop entry to the entry's window class, and calls it
 * running when the workspace lists an app with that class. Entries are read afresh at each
 * question, so one that is added or removed counts at once. The lasting state is the app watch,
 * made for the first observer and shared by later ones. The speech recogniser is a thin adapter
 * that forwards its calls and its log lines.
 */
#include "helpers/mirelo/pulse/guests.h"

#include <mutex>

#include "core/files.h"
#include "helpers/mirelo/desktop/guests.h"
#include "helpers/mirelo/guest_tap.h"
#include "helpers/mirelo/pulse/app_watch.h"
#include "helpers/mirelo/values.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/workspace.h"

namespace mirelo::pulse {
namespace {

class DesktopGuests final : public GuestApps {
 public:
  explicit DesktopGuests(std::shared_ptr<platform::Workspace> workspace) : workspace_(std::move(workspace)) {}

  void observe(std::function<void()> changed) override {
    // The lock keeps two first observers from each making a watch, where the second would replace
    // the first and lose its callback.
    std::lock_guard lock(mutex_);
    if (!watch_) watch_ = std::make_unique<AppWatch>(workspace_);
    watch_->add(std::move(changed));
  }

  std::optional<RunningApp> runningGuest(std::string_view seat) override {
    const auto bundle = installedBundle(seat);
    // An installed app without a workspace to ask counts as not running.
    if (!bundle || !workspace_) return std::nullopt;
    for (const auto& app : workspace_->running())
      if (app.bundle_id == *bundle) return desktop::runningOf(app);
    return std::nullopt;
  }

  std::optional<std::string> installedBundle(std::string_view seat) override {
    if (!isGuestSeat(seat)) return std::nullopt;
    const std::string file = appFilename(seat);
    // If the first folder lacks the file and the second holds a broken one, the third is tried. A
    // readable entry without StartupWMClass ends the search instead: with no class to look for,
    // the seat counts as not installed, even if a later folder has a fuller entry.
    for (const auto& folder : platform::desktop::application_folders()) {
      // An entry that cannot be read is no app; the next folder may hold one.
      auto bytes = core::read_file(folder / file, platform::desktop::kDesktopEntryLimit);
      if (!bytes) continue;
      auto entry = platform::desktop::read_desktop_entry(*bytes);
      if (!entry) continue;
      // The first entry of that name hides the others, as on the desktop.
      if (entry->startup_wm_class.empty()) return std::nullopt;
      return entry->startup_wm_class;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<platform::Workspace> workspace_;
  std::mutex mutex_;  // a leaf
  std::unique_ptr<AppWatch> watch_;  // from the first observer on
};

class PocketSphinx final : public SpeechRecognizer {
 public:
  // The callback holds its own share of the log, so the log lives as long as the recogniser may
  // write to it. With a null log the lines are dropped.
  PocketSphinx(voice::RecognizerSettings settings, std::shared_ptr<CallLog> log)
      : recognizer_(std::move(settings), [log](std::string_view line) {
          if (log) log->write(line);
        }) {}
  void prepare() override { recognizer_.load(); }
  bool available() override { return recognizer_.ready(); }
  void begin(std::uint64_t utterance, Result result) override { recognizer_.begin(utterance, std::move(result)); }
  // The sample rate travels with each block, so it is not fixed when the utterance begins.
  void append(std::uint64_t utterance, const AudioBlock& block) override {
    recognizer_.append(utterance, block.samples, block.sampleRate);
  }
  void cancel(std::uint64_t utterance) override { recognizer_.cancel(utterance); }

 private:
  voice::Recognizer recognizer_;
};

}  // namespace

std::shared_ptr<GuestApps> guestApps(std::shared_ptr<platform::Workspace> workspace) {
  return std::make_shared<DesktopGuests>(std::move(workspace));
}

std::shared_ptr<SpeechRecognizer> pocketSphinx(voice::RecognizerSettings settings, std::shared_ptr<CallLog> log) {
  return std::make_shared<PocketSphinx>(std::move(settings), std::move(log));
}

}  // namespace mirelo::pulse
