#pragma once
// The start-up of the WhatsApp view in its parts, for the setup step's start_up and for tests.
//
//   auto restore = prepare(app);     // load or create the settings, reset the state, save
//   if (restore) start the task: initialize(app, *restore) as a task of the runtime
//
// The hidden view is recreated at start-up through a restorer that the web-view code sets
// (set_hidden_view_restorer); without one, restoring fails quietly and the status task runs on.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/result.h"
#include "core/tasks.h"

namespace shell {
class AppHandle;
}

namespace whatsapp_web {

inline constexpr std::string_view kCannotLocateSettings = "Cannot locate WhatsApp settings";
inline constexpr std::string_view kCannotCreateSettingsDir = "Cannot create WhatsApp settings directory";
inline constexpr std::string_view kCannotReadSettings = "Cannot read WhatsApp settings";
inline constexpr std::string_view kSettingsInvalid =
    "WhatsApp settings are invalid; refusing to use a shared profile";
inline constexpr std::string_view kInvalidStoreId = "Invalid WhatsApp website store identifier";

struct StatusLoop {
  std::chrono::milliseconds period{3000};
  // Only tests request a stop; the task otherwise runs for the life of the process.
  std::stop_token stop{};
};

// Recreates the hidden view with the default bounds (0, 0, 1000 x 700). Called with the
// operation lock held, on the status task's thread.
using HiddenViewRestorer = std::function<core::Status(const shell::AppHandle&)>;
void set_hidden_view_restorer(HiddenViewRestorer restorer);

// Steps before the task: resolves and creates the data folder, reads the settings file (a
// missing one gives fresh settings), resets the state to the path and settings and saves them.
// Answers the settings' restoreSession. A file that cannot be read or is invalid is left alone
// and the state keeps no path.
core::Result<bool> prepare(const shell::AppHandle& app);

// The status task: restores the hidden view when `restore`, then emits the status every
// period until loop.stop is requested (never, in production).
void initialize(const shell::AppHandle& app, bool restore, const StatusLoop& loop = {});

// prepare, then initialize as a task of the runtime, which waits for the main page's first
// load (AppHandle::after_main_page_loaded) before it restores or emits anything. The receiver
// closes or fires when the task ends; empty when prepare failed and no task runs.
std::optional<core::Receiver<void>> start_up_with(const shell::AppHandle& app, const StatusLoop& loop);

}  // namespace whatsapp_web
