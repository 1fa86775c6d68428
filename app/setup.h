#pragma once
// The setup step, run once on the main thread when the event loop is ready and the window
// "main" exists. It absorbs its own failures and always succeeds. In order: the launch deep
// link, the deep-link listener, the global Stop shortcut, the app handle for computer use, the
// WhatsApp view's settings and status task, the update notice, the start line, the self-test.

#include <functional>
#include <memory>

#include "core/result.h"
#include "shell/app.h"

namespace shell::plugins {
class DeepLinkPlugin;
class GlobalShortcutPlugin;
}  // namespace shell::plugins

namespace app {

// The plugins and neighbours the setup step talks to; owned by the application, which
// outlives the step.
struct SetupServices {
  shell::plugins::DeepLinkPlugin* deep_link = nullptr;
  shell::plugins::GlobalShortcutPlugin* global_shortcut = nullptr;
  // The WhatsApp view's start-up (settings and status task); run.cpp passes
  // whatsapp_web::start_up with the platform's notifier. Empty: skipped.
  std::function<void(const shell::AppHandle&)> whatsapp_start_up;
};

core::Status setup_step(shell::AppHandle& app, const SetupServices& services);

}  // namespace app
