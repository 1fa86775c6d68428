#include "whatsapp_web/startup.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "core/files.h"
#include "shell/app.h"
#include "whatsapp_web/settings.h"
#include "whatsapp_web/state.h"
#include "whatsapp_web/status_task.h"
#include "whatsapp_web/view.h"

namespace whatsapp_web {

namespace {

// Far above any settings file; a larger one is not read.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

constexpr std::string_view kSetupUnavailable = "WhatsApp native setup unavailable: ";
constexpr std::string_view kRestoreFailed = "WhatsApp hidden session could not be restored";

std::mutex restorer_mutex;
HiddenViewRestorer restorer;  // guarded by restorer_mutex

HiddenViewRestorer current_restorer() {
  std::lock_guard lock(restorer_mutex);
  return restorer;
}

}  // namespace

void set_hidden_view_restorer(HiddenViewRestorer value) {
  HiddenViewRestorer old;
  {
    std::lock_guard lock(restorer_mutex);
    old = std::exchange(restorer, std::move(value));
  }
}

core::Result<bool> prepare(const shell::AppHandle& app) {
  auto folder = app.app_config_dir();
  if (!folder) return core::fail(std::string(kCannotLocateSettings));
  if (!core::create_dirs(*folder, 0777)) return core::fail(std::string(kCannotCreateSettingsDir));
  std::filesystem::path path = *folder / kSettingsFileName;

  Settings settings;
  auto text = core::read_file(path, kMaxSettingsBytes);
  if (text) {
    auto parsed = parse_settings(*text);
    if (!parsed) return core::fail(std::string(kSettingsInvalid));
    settings = *parsed;
  } else if (text.error().kind == core::ReadErrorKind::not_found) {
    settings = Settings::defaults();
  } else {
    return core::fail(std::string(kCannotReadSettings));
  }
  if (store_id_all_zero(settings)) return core::fail(std::string(kInvalidStoreId));

  State fresh;
  fresh.settings_path = path;
  fresh.settings = settings;
  {
    auto guard = lock_state();
    std::swap(*guard, fresh);
    TRY(save(*guard, guard->settings));
  }
  // `fresh` now holds the old state; its unload signal closes here, outside the lock.
  return settings.restore_session;
}

void initialize(const shell::AppHandle& app, bool restore, const StatusLoop& loop) {
  if (restore) {
    auto guard = operation().lock_ignoring_poison();
    HiddenViewRestorer restore_view = current_restorer();
    bool restored = false;
    try {
      restored = restore_view && restore_view(app).has_value();
    } catch (...) {
      // Counts as a failed restore; the status task must run on.
    }
    if (!restored) diagnose(kRestoreFailed);
  }
  std::mutex sleep_mutex;
  std::condition_variable_any tick;
  while (!loop.stop.stop_requested()) {
    emit_status(app);
    std::unique_lock lock(sleep_mutex);
    tick.wait_for(lock, loop.stop, loop.period, [] { return false; });
  }
}

std::optional<core::Receiver<void>> start_up_with(const shell::AppHandle& app, const StatusLoop& loop) {
  auto restore = prepare(app);
  if (!restore) {
    diagnose(kSetupUnavailable, restore.error());
    return std::nullopt;
  }
  // The task starts now, but its work (a hidden view, and a status the page could not take in
  // yet) waits until the main page has loaded: the page's start comes first.
  struct Loaded {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool loaded = false;
  };
  auto loaded = std::make_shared<Loaded>();
  app.after_main_page_loaded([loaded] {
    {
      std::lock_guard lock(loaded->mutex);
      loaded->loaded = true;
    }
    loaded->changed.notify_all();
  });
  return core::Runtime::instance().run_blocking([app, restore = *restore, loop, loaded] {
    {
      std::unique_lock lock(loaded->mutex);
      if (!loaded->changed.wait(lock, loop.stop, [&] { return loaded->loaded; })) return;
    }
    initialize(app, restore, loop);
  });
}

core::Status restore_hidden_view(const shell::AppHandle& app, const ViewSettings& settings) {
  return ensure_view(app, settings, kDefaultBounds, false);
}

void start_up(const shell::AppHandle& app, const ViewSettings& settings) {
  set_hidden_view_restorer(
      [settings](const shell::AppHandle& handle) { return restore_hidden_view(handle, settings); });
  // The task runs for the life of the process; nothing waits for it.
  (void)start_up_with(app, StatusLoop{});
}

}  // namespace whatsapp_web
