#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/scratch.h"
#include "core/unique_fd.h"

namespace applog {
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
  const auto file = log_file();
  if (!file) return;
  std::error_code ignored;
  std::filesystem::create_directories(file->parent_path(), ignored);
  const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
