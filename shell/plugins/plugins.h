#pragma once
// The seven plugins the program adds to the window shell, built in the order they must be
// added: deep-link, shell, updater, process, notification, autostart, global-shortcut.

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/result.h"
#include "platform/autostart.h"
#include "platform/hotkeys.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "shell/plugin.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/global_shortcut.h"
#include "shell/plugins/notification.h"
#include "shell/plugins/process.h"
#include "shell/plugins/shell_open.h"
#include "shell/plugins/updater.h"

namespace shell::plugins {

struct PluginInputs {
  config::PluginSettings settings{};         // the configuration's plugin settings
  std::vector<std::string> launch_args{};    // the program's command-line arguments
  std::shared_ptr<platform::HotKeys> hotkeys{};
  std::shared_ptr<platform::Opener> opener{};
  std::shared_ptr<platform::Notifier> notifier{};
  std::shared_ptr<platform::Autostart> autostart{};
  GlobalShortcutHandler on_shortcut{};  // the one handler of every global shortcut
};

struct Plugins {
  std::vector<std::unique_ptr<Plugin>> ordered;  // hand them to the builder in this order
  // Views into `ordered`, valid for as long as the application that owns the plugins.
  DeepLinkPlugin* deep_link = nullptr;
  GlobalShortcutPlugin* global_shortcut = nullptr;
};

// Fails when a service is missing or the deep-link settings are not valid. The updater checks
// its own settings when it starts.
core::Result<Plugins> make_plugins(PluginInputs inputs);

}  // namespace shell::plugins
