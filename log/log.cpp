#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/text.h"
#include "core/unique_fd.h"

namespace applog {

std::filesystem::path log_dir() {
  std::filesystem::path home = "/tmp";
  if (const char* value = std::getenv("HOME"); value && core::is_valid_utf8(value)) home = value;
  return home / "Library/Logs" / kIdentifier;
}

void app_log_line(std::string_view message) { app_log_line(message, core::system_clock()); }

void app_log_line(std::string_view message, const core::Clock& clock) {
  const auto folder = log_dir();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const int fd = ::open((folder / kLogFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
