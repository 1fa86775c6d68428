/*
 * Builds the program's plugins from its settings, launch arguments and platform services, and
 * hands them back in one ordered list. The checks that can return an error come first, so a failed
 * call has built no plugin.
 */
#include "shell/plugins/plugins.h"

#include <utility>

namespace shell::plugins {

core::Result<Plugins> make_plugins(PluginInputs inputs) {
  if (!inputs.hotkeys || !inputs.opener || !inputs.notifier || !inputs.autostart)
    return core::fail("a platform service of the plugins is missing");
  auto setting = [&](const char* name) {
    auto it = inputs.settings.find(name);
    // A plugin without settings gets a null Json and has to judge that itself.
    return it == inputs.settings.end() ? core::Json() : it->second;
  };
  auto schemes = TRY(deep_link_schemes(setting(kDeepLinkName)));

  Plugins out;
  auto deep_link = std::make_unique<DeepLinkPlugin>(std::move(schemes), inputs.launch_args);
  auto global_shortcut = std::make_unique<GlobalShortcutPlugin>(std::move(inputs.hotkeys), std::move(inputs.on_shortcut));
  // Taken before the moves below empty the local pointers; moving a unique_ptr leaves the object
  // where it is, so the views stay valid.
  out.deep_link = deep_link.get();
  out.global_shortcut = global_shortcut.get();
  out.ordered.push_back(std::move(deep_link));
  out.ordered.push_back(std::make_unique<ShellPlugin>(std::move(inputs.opener)));
  out.ordered.push_back(std::make_unique<UpdaterPlugin>(setting(kUpdaterName)));
  out.ordered.push_back(std::make_unique<ProcessPlugin>());
  out.ordered.push_back(std::make_unique<NotificationPlugin>(std::move(inputs.notifier)));
  out.ordered.push_back(std::make_unique<AutostartPlugin>(std::move(inputs.autostart)));
  out.ordered.push_back(std::move(global_shortcut));
  return out;
}

}  // namespace shell::plugins
