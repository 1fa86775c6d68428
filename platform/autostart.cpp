/*
 * Keeps a desktop entry file in the user's autostart folder, and the existence of that file is the
 * whole on/off state. Enabling encodes the program's path for the Exec line and replaces the file,
 * disabling removes it, and the query only looks for it. The default factory takes both paths from
 * the environment and falls back to an object that fails each operation with the reason.
 */
#include "platform/autostart.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The Exec value for one program with no arguments. An argument holding a reserved
// character is double-quoted, with " ` $ \ backslash-escaped inside; % is doubled as it
// introduces field codes; then the string-value escape doubles every backslash.
core::Result<std::string> exec_value(std::string_view program) {
  // Both refusals come before any encoding, since a newline in the path would end the Exec line
  // and let the rest be read as further keys.
  if (!core::is_valid_utf8(program))
    return core::fail(fmt::format("cannot start {} at login: the path is not UTF-8", program));
  for (unsigned char c : program)
    if (c < 0x20 || c == 0x7f)
      return core::fail("cannot start the program at login: its path holds a control character");
  // A percent sign is not in this list: doubling it is enough, so /opt/100% becomes /opt/100%%
  // without quotes.
  const bool quoted = program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string argument;
  if (quoted) argument += '"';
  for (char c : program) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quoted) argument += '"';
  std::string value;
  // This second pass has to run over the finished argument, because a reader undoes the string
  // escape first and the quoting after it. For /opt/a$b the first pass gives "/opt/a\$b" and this
  // one "/opt/a\\$b".
  for (char c : argument) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(AutostartSettings settings) : settings_(std::move(settings)) {}

  core::Status enable() override {
    // Encoded before the disk is touched, so a refused path leaves neither a folder nor an entry
    // behind.
    std::string exec = TRY(exec_value(settings_.program.native()));
    std::string entry = fmt::format("[Desktop Entry]\nType=Application\nName=TolvekOS\nExec={}\n", exec);
    TRY(core::create_dirs(settings_.entry.parent_path(), 0700));
    return core::replace_file(settings_.entry, entry);
  }

  core::Status disable() override {
    std::error_code ec;
    // Removing a missing file is not an error for this overload: it returns false and leaves ec
    // clear, which makes disabling twice succeed.
    fs::remove(settings_.entry, ec);
    if (ec) return core::fail(fmt::format("cannot remove {}: {}", settings_.entry.string(), ec.message()));
    return {};
  }

  core::Result<bool> is_enabled() override {
    struct stat st{};
    // lstat does not follow links, so an entry that is a symbolic link counts as enabled even when
    // its target is gone.
    if (::lstat(settings_.entry.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return core::fail(fmt::format("cannot look at {}: {}", settings_.entry.string(), std::strerror(errno)));
  }

 private:
  AutostartSettings settings_;
};

class Failing final : public Autostart {
 public:
  explicit Failing(std::string reason) : reason_(std::move(reason)) {}
  core::Status enable() override { return core::fail(reason_); }
  core::Status disable() override { return core::fail(reason_); }
  core::Result<bool> is_enabled() override { return core::fail(reason_); }

 private:
  std::string reason_;
};

}  // namespace

core::Result<AutostartSettings> AutostartSettings::from_environment() {
  fs::path config_home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The test for a leading slash covers the empty string too, so empty and relative values both
  // fall through to HOME.
  if (xdg != nullptr && xdg[0] == '/') {
    config_home = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
      return core::fail("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
    config_home = fs::path(home) / ".config";
  }
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(fmt::format("cannot find the program's own path: {}", ec.message()));
  return AutostartSettings{config_home / "autostart" / kAutostartEntryName, std::move(program)};
}

std::shared_ptr<Autostart> xdg_autostart(AutostartSettings settings) {
  return std::make_shared<XdgAutostart>(std::move(settings));
}

std::shared_ptr<Autostart> default_autostart() {
  auto settings = AutostartSettings::from_environment();
  // The reason is kept in the object, so callers get a usable pointer and learn of the problem
  // when they call an operation.
  if (!settings) return std::make_shared<Failing>(settings.error());
  return xdg_autostart(std::move(*settings));
}

}  // namespace platform
