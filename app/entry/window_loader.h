#pragma once
// Loading the window backend module: the program carries the module's bytes inside itself and
// keeps the file beside the executable equal to them, so an update that replaces the
// executable never meets a module of another build.

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "shell/gtk/window_module.h"

namespace app {

inline constexpr const char* kWindowModuleName = "tolvekos-window.so";

// The module's bytes, as this build made them.
std::string_view embedded_window_module();

// Makes `folder`/tolvekos-window.so hold `bytes` (rewriting it beside and renaming when it
// differs), loads it and answers its table.
core::Result<const shell::WindowModule*> load_window_module(const std::filesystem::path& folder,
                                                            std::string_view bytes);

// The embedded module beside this executable; null, with the reason on standard error, when it
// cannot be written or loaded.
const shell::WindowModule* window_module_beside_executable();

}  // namespace app
