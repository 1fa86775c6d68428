#pragma once
// The shell's own command groups ("plugin:app|version", "plugin:window|show", ...), served
// without a plugin. Internal to the shell.

#include <string_view>

#include "shell/app.h"

namespace shell::detail {

// "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window".
bool is_core_group(std::string_view group);

// Main thread: runs an admitted call of a core group and answers through call.reply.
// `key` is "<group>|<command>".
void run_core_command(const AppHandle& app, Backend& backend, std::string_view key, Invoke& call);

}  // namespace shell::detail
