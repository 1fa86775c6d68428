/*
 * Claims system-wide shortcuts through the platform's hot-key service and brings their events to
 * one handler on the main thread. The working state sits in a Shared block apart from the plugin,
 * because platform callbacks and queued tasks can outlive the plugin: callbacks hold it weakly,
 * queued tasks strongly. The stored app handle is the on/off switch: before start sets it and
 * after the destructor clears it, registration fails and events are dropped.
 */
#include "shell/plugins/global_shortcut.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shell/plugins/common.h"

namespace shell::plugins {

struct GlobalShortcutPlugin::Shared {
  Shared(std::shared_ptr<platform::HotKeys> keys, GlobalShortcutHandler on_shortcut)
      : hotkeys(std::move(keys)), handler(std::move(on_shortcut)) {}

  const std::shared_ptr<platform::HotKeys> hotkeys;
  const GlobalShortcutHandler handler;

  std::mutex mutex;  // a leaf; never held while the platform or the handler runs
  std::optional<AppHandle> app;  // set by start, cleared by the plugin's destructor
  std::vector<platform::Shortcut> registered;

  std::optional<AppHandle> live_app() {
    std::lock_guard lock(mutex);
    return app;
  }

  // Main thread.
  void run_handler(const platform::Shortcut& shortcut, platform::KeyState state) {
    // Read afresh, since a posted event may run after the destructor cleared the handle; such an
    // event is dropped. An empty handler drops it too.
    std::optional<AppHandle> handle = live_app();
    if (!handle || !handler) return;
    try {
      handler(*handle, shortcut, state);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "global-shortcut: the shortcut handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "global-shortcut: the shortcut handler failed\n");
    }
  }

  // Whatever thread the platform delivers on.
  static void on_event(const std::weak_ptr<Shared>& weak, const platform::Shortcut& shortcut,
                       platform::KeyState state) {
    std::shared_ptr<Shared> self = weak.lock();
    if (!self) return;
    std::optional<AppHandle> handle = self->live_app();
    if (!handle) return;
    core::MainQueue& queue = handle->main_queue();
    if (queue.on_main_thread()) return self->run_handler(shortcut, state);
    // Copies the shortcut, whose reference need not last beyond the callback, and holds Shared
    // until the task has run.
    queue.post([self, shortcut, state] { self->run_handler(shortcut, state); });
  }

  // Main thread.
  core::Status register_now(platform::Shortcut shortcut) {
    {
      std::lock_guard lock(mutex);
      // This check and the push_back below lock separately so that the platform call runs
      // unlocked. Registrations run on the main thread, so two cannot both pass the check.
      if (std::find(registered.begin(), registered.end(), shortcut) != registered.end())
        return core::fail(platform::to_string(shortcut) + " is already registered");
    }
    // Weak: the platform keeps the callback, and the callback must not keep us.
    TRY(hotkeys->register_shortcut(shortcut, [weak = weak_self](const platform::Shortcut& s, platform::KeyState k) {
      on_event(weak, s, k);
    }));
    std::lock_guard lock(mutex);
    // Reached once the platform has accepted: after a refusal TRY has already returned, so the
    // same shortcut can be tried again.
    registered.push_back(shortcut);
    return {};
  }

  std::weak_ptr<Shared> weak_self;  // set once, before any other use
};

GlobalShortcutPlugin::GlobalShortcutPlugin(std::shared_ptr<platform::HotKeys> hotkeys,
                                           GlobalShortcutHandler handler)
    : shared_(std::make_shared<Shared>(std::move(hotkeys), std::move(handler))) {
  shared_->weak_self = shared_;
}

GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  std::vector<platform::Shortcut> registered;
  {
    std::lock_guard lock(shared_->mutex);
    // Cleared first, so that events arriving during the unregistering below find no handle.
    // Swapping the list out lets those platform calls run without the mutex.
    shared_->app.reset();
    registered.swap(shared_->registered);
  }
  for (const auto& shortcut : registered) (void)shared_->hotkeys->unregister(shortcut);
}

std::string GlobalShortcutPlugin::name() const { return kGlobalShortcutName; }

core::Status GlobalShortcutPlugin::start(AppHandle& app) {
  // Without a service the handle stays unset, so register_shortcut fails early and never reaches
  // the null pointer.
  if (!shared_->hotkeys) return core::fail("no hot-key service");
  std::lock_guard lock(shared_->mutex);
  shared_->app = app;
  return {};
}

void GlobalShortcutPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  detail::reject_unavailable(call.reply, kGlobalShortcutName, command,
                             " to pages: the program registers its global shortcuts itself");
}

core::Status GlobalShortcutPlugin::register_shortcut(platform::Shortcut shortcut) {
  std::optional<AppHandle> app = shared_->live_app();
  if (!app) return core::fail("the global-shortcut plugin has not started");
  // Shared with the task rather than kept on this stack, and preset to a failure that stands
  // unless register_now overwrites it.
  auto outcome = std::make_shared<core::Status>(core::fail("the shortcut registration did not run"));
  auto shared = shared_;
  auto waited = app->main_queue().post_and_wait(
      [shared, shortcut, outcome] { *outcome = shared->register_now(shortcut); }, std::nullopt);
  if (waited != core::MainQueue::WaitStatus::done)
    return core::fail(platform::to_string(shortcut) + " was not registered: the main thread has stopped");
  return *outcome;
}

}  // namespace shell::plugins
