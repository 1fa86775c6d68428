#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/scratch.h"
#include "core/unique_fd.h"

namespace applog {
namespace {

// log_file(), kept per thread while HOME stays the same usable folder: building the path
// allocates for every folder in it, and a busy front end logs many lines a second. Without a
// usable HOME (which also depends on TMPDIR) it is worked out every time.
const std::optional<std::filesystem::path>& current_log_file() {
  struct Last {
    std::optional<std::string> home;  // the usable HOME `file` was made from
    std::optional<std::filesystem::path> file;
  };
  thread_local Last last;
  const char* home = std::getenv("HOME");
  if (!home || !last.home || *last.home != home) {
    last.file = log_file();
    last.home = core::usable_home() ? std::optional<std::string>(home) : std::nullopt;
  }
  return last.file;
}

}  // namespace

std::optional<std::filesystem::path> log_dir() {
  auto base = core::home_or_scratch();
  if (!base) return std::nullopt;
  return *base / "Library/Logs" / kIdentifier;
}

std::optional<std::filesystem::path> log_file() {
  auto folder = log_dir();
  if (!folder) return std::nullopt;
  return *folder / kLogFileName;
}

void app_log_line(std::string_view message) { app_log_line(message, core::system_clock()); }

void app_log_line(std::string_view message, const core::Clock& clock) {
  const auto& file = current_log_file();
  if (!file) return;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(file->c_str(), kFlags, 0666);
  if (fd < 0 && errno == ENOENT) {
    // Only a missing folder is made, so a line costs its open, write and close alone.
    std::error_code ignored;
    std::filesystem::create_directories(file->parent_path(), ignored);
    fd = ::open(file->c_str(), kFlags, 0666);
  }
  if (fd < 0) return;
  // One write per line, so lines of concurrent callers never interleave inside a line.
  std::string line = core::log_stamp(clock.now());
  line += ' ';
  line += message;
  line += '\n';
  (void)core::write_all(fd, line);  // a failed write drops it, as documented
  ::close(fd);
}

}  // namespace applog
