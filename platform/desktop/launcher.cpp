/*
 * Opens, reveals and launches things on a Linux desktop by running helper programs and calling the
 * file manager over D-Bus, and lists installed applications and running processes by reading
 * folders. `reveal` asks the file manager service first and falls back to `open` on the parent
 * folder. Both listings go through `read_head`, which bounds how much of a file is read. The
 * methods share no state but the constant settings.
 */
#include "platform/desktop/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/os_error.h"
#include "core/process.h"
#include "core/unique_dir.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/session_bus.h"

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// At most `limit` bytes of the file; nullopt when it cannot be read. A file that holds more
// answers `limit + 1` bytes, so the caller can tell.
std::optional<std::string> read_head(int dir_fd, const char* name, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // The spare byte tells full from too long: with limit 64, a file of 64 bytes gives 64 and one of
  // 70 gives 65.
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  out.resize(got);
  return out;
}

// "/usr/bin/foo" gives "foo", a trailing slash gives an empty text, and a name without a slash
// comes back whole.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class DesktopLauncher final : public Launcher {
 public:
  explicit DesktopLauncher(DesktopLauncherSettings settings) : settings_(std::move(settings)) {}

  core::Status open(std::string_view target, Wait wait) override {
    // xdg-open reads a leading "-" as an option; "./" keeps it the relative path it is.
    std::string argument = target.starts_with('-') ? "./" + std::string(target) : std::string(target);
    core::ProcessRequest request{.program = settings_.opener, .args = {std::move(argument)}, .discard_output = true};
    // Success here means that the program started; its exit status counts just in the other
    // branch, which waits for the end.
    if (wait == Wait::started) {
      auto started = core::start_reaped(request);
      if (!started) {
        const auto& error = started.error();
        return core::fail(error.code != 0 ? core::os_error_text(error.code) : error.message);
      }
      return {};
    }
    auto out = TRY(core::run_process(request));
    if (out.success()) return {};
    return core::fail(out.exit_code ? fmt::format("{} failed with exit status {}", settings_.opener, *out.exit_code)
                                    : fmt::format("{} ended by signal {}", settings_.opener, out.signal.value_or(0)));
  }

  core::Status reveal(const fs::path& path, Wait wait) override {
    std::error_code ec;
    // g_filename_to_uri takes no relative path, hence the absolute one; if it cannot be formed,
    // the path is used as given.
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) absolute = path;
    if (show_in_file_manager(absolute)) return {};
    // Without the service the folder is shown, the item not selected.
    fs::path folder = absolute.parent_path();
    return open((folder.empty() ? fs::path("/") : folder).string(), wait);
  }

  std::vector<DesktopApp> applications() override {
    std::vector<DesktopApp> apps;
    std::set<std::string, std::less<>> seen;  // an ID is the first folder's; later ones are shadowed
    for (const auto& folder : application_folders()) {
      core::UniqueDir dir(::opendir(folder.c_str()));
      if (!dir) continue;
      while (const dirent* item = ::readdir(dir.get())) {
        const std::string_view id = item->d_name;
        // The ID is marked as seen before the file is read, so an entry that is unreadable, too
        // long or not listed still hides the same ID in later folders.
        if (!id.ends_with(".desktop") || !seen.insert(std::string(id)).second) continue;
        auto bytes = read_head(::dirfd(dir.get()), item->d_name, kDesktopEntryLimit);
        if (!bytes || bytes->size() > kDesktopEntryLimit) continue;
        auto entry = read_desktop_entry(*bytes);
        if (!entry || !entry->listed) continue;
        apps.push_back({std::string(id), std::move(entry->name), folder / id, std::move(entry->program)});
      }
    }
    return apps;
  }

  // False covers both a launcher that could not be run and one that ended with a failure.
  bool launch(const fs::path& entry) override {
    auto out = core::run_process(
        {.program = settings_.launcher, .args = {"launch", entry.string()}, .discard_output = true});
    return out && out->success();
  }

  core::Status open_with(const fs::path& entry, std::string_view link) override {
    // A leading "-" could be read as an option, and the "./" that `open` puts in front would
    // change the link, so it is refused before a program runs.
    if (link.starts_with('-')) return core::fail("a link cannot begin with \"-\"");
    auto out = TRY(core::run_process({.program = settings_.launcher,
                                      .args = {"launch", entry.string(), std::string(link)},
                                      .discard_output = true}));
    if (out.success()) return {};
    return core::fail(out.exit_code ? fmt::format("{} failed with exit status {}", settings_.launcher, *out.exit_code)
                                    : fmt::format("{} ended by signal {}", settings_.launcher, out.signal.value_or(0)));
  }

  // Adds up to two names per process, which may be equal: Linux cuts a program's comm to 15
  // characters, while argv[0] can carry a longer name.
  std::vector<std::string> process_names() override {
    std::vector<std::string> names;
    core::UniqueDir proc(::opendir(settings_.proc.c_str()));
    if (!proc) return names;
    while (const dirent* item = ::readdir(proc.get())) {
      const std::string_view pid = item->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
      // Both files are read through this one descriptor, so they belong to the same process even
      // if its number is reused meanwhile.
      const int dir_fd = ::openat(::dirfd(proc.get()), item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) continue;  // gone in between
      if (auto comm = read_head(dir_fd, "comm", 64)) {
        if (comm->ends_with('\n')) comm->pop_back();
        if (!comm->empty()) names.push_back(std::move(*comm));
      }
      // argv[0] up to its NUL; kernel threads have none.
      if (auto cmdline = read_head(dir_fd, "cmdline", 4096)) {
        // A command line of "/usr/bin/foo", NUL, "-x" is cut at index 12 and leaves "foo"; without
        // a NUL the whole text is taken.
        const std::string program = last_component(std::string_view(*cmdline).substr(0, cmdline->find('\0')));
        if (!program.empty()) names.push_back(program);
      }
      ::close(dir_fd);
    }
    return names;
  }

 private:
  // GDBus takes its time-out as an int of milliseconds; the count is passed on unconverted.
  int timeout_ms() const { return static_cast<int>(settings_.bus_timeout.count()); }

  bool show_in_file_manager(const fs::path& path) {
    BusConnection bus = connect_session_bus();
    if (!service_present(bus.get(), kFileManager, timeout_ms())) return false;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    const gchar* uris[] = {uri, nullptr};
    GError* error = nullptr;
    // The call takes over the floating tuple from g_variant_new, and "^as" reads `uris` up to its
    // null. A null reply means failure; `error` is then set and has to be freed.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kFileManager, kFileManagerPath, kFileManager, "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms(), nullptr, &error);
    g_free(uri);
    if (error) g_error_free(error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  const DesktopLauncherSettings settings_;
};

}  // namespace

std::shared_ptr<Launcher> desktop_launcher(DesktopLauncherSettings settings) {
  return std::make_shared<DesktopLauncher>(std::move(settings));
}

}  // namespace platform::desktop
