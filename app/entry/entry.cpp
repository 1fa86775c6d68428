/*
 * Gathers the assets, platform services and launch arguments into one RunInputs, adds a backend
 * factory and hands it to app::run, whose result is the exit code. Without a named display the
 * factory makes the headless backend. With one, the launch first tries to claim the single
 * instance, and ends there if another process holds it; otherwise it loads the window and opens
 * the display, falling back to headless if that fails. The computer-use services are set before
 * the paths part, and the window path adds its indicator to them.
 */
#include "app/entry/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "computer_use/state.h"
#include "config/assets.h"
#include "config/config.h"
#include "core/main_queue.h"
#include "platform/desktop/atspi.h"
#include "platform/desktop/hotkeys.h"
#include "platform/desktop/instance.h"
#include "platform/desktop/notifications.h"
#include "platform/desktop/app_launcher.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/desktop/x11_input.h"
#include "shell/gtk/window_module.h"
#include "shell/headless/headless.h"
#include "shell/paths.h"
#include "shell/plugins/deep_link.h"

namespace {

// A variable that is set but empty counts as not set, so DISPLAY="" alone leads to the headless
// path.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Tells only that a display is named; whether it opens is found out later by init_display.
bool display_named() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

// Computer use works through the X11 session and AT-SPI; without a display they answer as
// unavailable, and both permissions are withheld.
void use_desktop_for_computer_use() {
  auto x11 = platform::desktop::x11_desktop();
  auto ax = platform::desktop::atspi_accessibility(x11);
  computer_use::set_services({.accessibility = ax,
                              .workspace = x11,
                              .windows = x11,
                              .cursor = x11,
                              .permissions = platform::permissions_of(ax, x11),
                              .input = platform::desktop::x11_input(),
                              .launcher = platform::desktop::desktop_app_launcher(x11),
                              .capture = x11});
}

int run_headless(app::RunInputs inputs) {
  inputs.make_backend = [] { return std::make_unique<shell::HeadlessBackend>(STDIN_FILENO, STDOUT_FILENO); };
  return app::run(std::move(inputs));
}

// Any failure on the way gives an empty list, so that a configuration without usable schemes does
// not keep the program from starting.
std::vector<std::string> configured_schemes() {
  auto config = config::make_built_in_config();
  if (!config) return {};
  auto it = config->plugins.find(shell::plugins::kDeepLinkName);
  if (it == config->plugins.end()) return {};
  auto schemes = shell::plugins::deep_link_schemes(it->second);
  return schemes ? *schemes : std::vector<std::string>{};
}

// Where a second launch's links go in the running instance: the deep-link plugin's delivery,
// then the main window comes forward. Touched on the main thread only.
struct HandOverTarget {
  shell::plugins::DeepLinkPlugin* deep_link = nullptr;  // the application's own plugin
  const shell::WindowModule* window = nullptr;
  shell::Backend* backend = nullptr;
};

int run_in_window(app::RunInputs inputs, const app::EntryOptions& entry) {
  const std::vector<std::string> schemes = configured_schemes();
  // Shared because the hand-over callback, the plugin hook and the backend factory each keep it,
  // and they fill or read it at different times.
  auto target = std::make_shared<HandOverTarget>();
  inputs.on_deep_link = [target](shell::plugins::DeepLinkPlugin& plugin) { target->deep_link = &plugin; };

  std::filesystem::path fallback = std::filesystem::temp_directory_path() / std::string(applog::kIdentifier);
  if (auto dir = shell::app_config_dir(applog::kIdentifier)) fallback = *dir;
  std::unique_ptr<platform::desktop::InstanceServer> server;
  if (auto path = platform::desktop::instance_socket_path(applog::kIdentifier, fallback)) {
    auto claimed = platform::desktop::claim_instance(
        *path, shell::plugins::links_of(schemes, inputs.launch_args), [target](std::vector<std::string> links) {
          // The hand-over is posted to the main queue to keep the target on the main thread. Each
          // pointer is checked because the task can run before app::run has filled it in.
          core::MainQueue::instance().post([target, links = std::move(links)] {
            if (target->deep_link) target->deep_link->deliver(links);
            if (target->backend) target->window->present(*target->backend, "main");
          });
        });
    // Failing to claim is not fatal: the program reports it and goes on without taking hand-overs.
    if (!claimed)
      std::cerr << "single instance unavailable: " << claimed.error() << '\n';
    else if (!claimed->server)
      return 0;  // the running instance has the links
    else
      server = std::move(claimed->server);
  } else {
    std::cerr << "single instance unavailable: " << path.error() << '\n';
  }
  // Only now: a second launch hands over without ever loading the window or opening the display.
  target->window = entry.window ? entry.window() : nullptr;
  if (!target->window || !target->window->init_display()) {
    // The claim is given up before the headless run, which has no window to bring forward.
    server.reset();
    return run_headless(std::move(inputs));
  }

  // Only a program with a display can show the Stop indicator, and so be granted trust.
  auto computer_use_services = computer_use::services();
  // The current services are read, extended and set again as a whole, so those chosen in
  // use_desktop_for_computer_use stay.
  computer_use_services.indicator = target->window->stop_indicator();
  computer_use::set_services(std::move(computer_use_services));
  inputs.platform.hotkeys = platform::desktop::x11_hotkeys();
  inputs.platform.notifier = platform::desktop::dbus_notifier();
  inputs.platform.screen_capture = platform::desktop::x11_desktop();
  inputs.make_backend = [target, entry] {
    shell::GtkBackend::Options options;
    if (entry.window_options) options = entry.window_options();
    auto backend = target->window->make_backend(std::move(options));
    // The target only borrows the backend; ownership goes to the caller with the returned pointer,
    // so this one is cleared after the run.
    target->backend = backend.get();
    return backend;
  };
  int code = app::run(std::move(inputs));
  server.reset();  // no hand-over reaches a program that has ended
  target->backend = nullptr;
  target->deep_link = nullptr;
  return code;
}

}  // namespace

namespace app {

int program_main(int argc, char** argv, const EntryOptions& entry) {
  app::RunInputs inputs;
  inputs.assets = &config::frontend_assets();
  inputs.platform = app::default_platform_services();
  // Starts at 1 because argv[0] is the program's own name, not a launch argument.
  for (int i = 1; i < argc; ++i) inputs.launch_args.emplace_back(argv[i]);
  use_desktop_for_computer_use();
  if (display_named()) return run_in_window(std::move(inputs), entry);
  return run_headless(std::move(inputs));
}

}  // namespace app
