#include "app/entry/window_loader.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "core/files.h"

namespace app {

core::Result<const shell::WindowModule*> load_window_module(const std::filesystem::path& folder,
                                                            std::string_view bytes) {
  const std::filesystem::path path = folder / kWindowModuleName;
  auto present = core::read_file(path, bytes.size());
  if (!present || *present != bytes) {
    if (auto written = core::replace_file(path, bytes, {.mode = 0755}); !written)
      return core::fail(fmt::format("the window module {} cannot be written: {}", path.string(), written.error()));
  }
  // Loaded for good: the backend's code must stay until the process ends.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return core::fail(fmt::format("the window module cannot be loaded: {}", ::dlerror()));
  auto* entry = reinterpret_cast<const shell::WindowModule* (*)()>(::dlsym(handle, "tolvekos_window_module"));
  if (!entry) return core::fail(fmt::format("{} is not a window module", path.string()));
  return entry();
}

const shell::WindowModule* window_module_beside_executable() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "window unavailable: the program's own file is not known: %s\n", error.message().c_str());
    return nullptr;
  }
  auto loaded = load_window_module(executable.parent_path(), embedded_window_module());
  if (!loaded) {
    std::fprintf(stderr, "window unavailable: %s\n", loaded.error().c_str());
    return nullptr;
  }
  return *loaded;
}

}  // namespace app
