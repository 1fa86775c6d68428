#pragma once
// The shell's path resolver. The program keeps the macOS folder layout on every system, so
// the data folder is $HOME/Library/Application Support/<identifier> on Linux too.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace shell {

class AppHandle;

inline constexpr const char* kHomeUnset =
    "Could not resolve the home folder: HOME is unset or empty";
inline constexpr const char* kHomeNotUtf8 =
    "Could not resolve the home folder: HOME is not valid UTF-8";

// $HOME, which must be set, non-empty and valid UTF-8.
core::Result<std::filesystem::path> home_dir();
// $HOME/Library/Application Support/<identifier>; computed only, nothing is created.
core::Result<std::filesystem::path> app_config_dir(std::string_view identifier);
// $HOME/Library/Logs/<identifier>.
core::Result<std::filesystem::path> app_log_dir(std::string_view identifier);

// The application's data folder: the resolver's configuration folder for the configured
// identifier, created with its parents (mode 0777 less the umask).
core::Result<std::filesystem::path> data_dir(const AppHandle& app);

inline constexpr const char* kNoResources = "The program has no resources folder";

// The application's resource folder: "resources" beside the running executable (found
// through /proc/self/exe); an error when there is no such folder.
core::Result<std::filesystem::path> resource_dir();

}  // namespace shell
