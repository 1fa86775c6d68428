#include "app/entry/window_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/files.h"
#include "core/unique_fd.h"

namespace app {
namespace {

// Whether the file holds exactly `bytes`, read in pieces and never held whole.
bool holds(const std::filesystem::path& path, std::string_view bytes) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  char piece[1 << 16];
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::pread(fd.get(), piece, std::min(sizeof piece, bytes.size() - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(piece, bytes.data() + at, static_cast<std::size_t>(n)) != 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The bytes inside the program are needed only to check or renew the file: their pages go
// back to the program's file, so that the module is in memory once, as loaded.
void release(std::string_view bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);  // only advice
}

}  // namespace

core::Result<const shell::WindowModule*> load_window_module(const std::filesystem::path& folder,
                                                            std::string_view bytes) {
  const std::filesystem::path path = folder / kWindowModuleName;
  const core::Status written = holds(path, bytes) ? core::Status{} : core::replace_file(path, bytes, {.mode = 0755});
  release(bytes);
  if (!written)
    return core::fail(fmt::format("the window module {} cannot be written: {}", path.string(), written.error()));
  // Loaded for good: the backend's code must stay until the process ends. Its functions are
  // bound as first called, as those of a program's own libraries are.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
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
