#include "tests/support/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace testsupport {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// Makes every folder below `root` writable again, so that a test that took permissions
// away does not leave its folder behind.
void make_removable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

IsolatedEnv::IsolatedEnv() {
  std::error_code cwd_error;
  cwd_ = fs::current_path(cwd_error);
  std::string base = get("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string pattern = (fs::path(base) / "tolvekos-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("IsolatedEnv: mkdtemp in " + base + ": " + std::strerror(errno));
  root_ = pattern;
  home_ = root_ / "home";
  tmp_ = root_ / "tmp";
  bin_ = root_ / "bin";
  try {
    for (const auto* dir : {&home_, &tmp_, &bin_}) fs::create_directory(*dir);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }

  for (const char* name : {"HOME", "TMPDIR", "PATH", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"})
    saved_.emplace_back(name, get(name));
  set("HOME", home_.string());
  set("TMPDIR", tmp_.string());
  set("PATH", bin_.string() + ":/usr/bin:/bin");
  // Nothing of the developer's desktop leaks in: programs under test stay headless and keep
  // their files inside the root.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"}) set(name, std::nullopt);
}

IsolatedEnv::~IsolatedEnv() {
  for (const auto& [name, value] : saved_) set(name, value);
  // A test that moved into its root must not leave the next one in a folder that is gone.
  if (!cwd_.empty()) {
    std::error_code ec;
    fs::current_path(cwd_, ec);
  }
  make_removable(root_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

}  // namespace testsupport
