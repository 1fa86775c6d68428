#pragma once
// The setup step, run once on the main thread when the event loop is ready and the window
// "main" exists. It absorbs its own failures and always succeeds.

#include <memory>

#include "core/result.h"
#include "shell/app.h"

namespace shell::plugins {
class DeepLinkPlugin;
class GlobalShortcutPlugin;
}  // namespace shell::plugins

namespace app {

// The plugins the setup step talks to; owned by the application, which outlives the step.
struct SetupServices {
  shell::plugins::DeepLinkPlugin* deep_link = nullptr;
  shell::plugins::GlobalShortcutPlugin* global_shortcut = nullptr;
};

core::Status setup_step(shell::AppHandle& app, const SetupServices& services);

}  // namespace app
