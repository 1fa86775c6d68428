#pragma once
// The program's start-up and run: builds the start-up context on its own thread, checks the
// edition, assembles the window shell with its seven plugins and the command handler, and
// runs the event loop. Every failure before the loop runs ends with status 101 after a report
// on standard error, without a log line or a window.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "log/log.h"
#include "platform/autostart.h"
#include "platform/hotkeys.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "platform/screen_capture.h"
#include "shell/backend.h"

namespace shell::plugins {
class DeepLinkPlugin;
}

namespace app {

inline constexpr int kStartupFailure = 101;

// The operating-system services the plugins sit on.
struct PlatformServices {
  std::shared_ptr<platform::HotKeys> hotkeys;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::Autostart> autostart;
  std::shared_ptr<platform::ScreenCapture> screen_capture;
};
PlatformServices default_platform_services();

struct RunInputs {
  const config::AssetTable* assets = nullptr;
  // The identifier of this build's edition; the configuration must name the same.
  std::string_view edition = applog::kIdentifier;
  // Builds the start-up context; config::build_context unless a test brings its own.
  std::function<config::StartupContext(const config::AssetTable&)> build_context;
  std::function<std::unique_ptr<shell::Backend>()> make_backend;
  PlatformServices platform;
  std::vector<std::string> launch_args;  // the program's arguments: launch deep links
  // Called once the plugins exist, before the loop runs: links that arrive later (a second
  // launch) go to this plugin's deliver().
  std::function<void(shell::plugins::DeepLinkPlugin&)> on_deep_link;
  std::ostream* errors = nullptr;        // standard error unless set
};

// Returns the process's exit status; a restart request re-executes the program instead.
int run(RunInputs inputs);

// The global Stop handler: every press of the registered shortcut stops computer use.
void on_global_shortcut(const platform::Shortcut& shortcut, platform::KeyState state);

}  // namespace app
