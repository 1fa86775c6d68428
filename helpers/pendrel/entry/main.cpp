// Pendrel: one JSON request on standard input, one JSON reply on standard output, exit 0.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/json.h"
#include "helpers/pendrel/pendrel.h"
#include "helpers/pendrel/vdir_store.h"

namespace {

// All of standard input, keeping no more than one byte past the request limit (the rest is
// read and dropped, so the writer is never left blocked).
std::string read_input() {
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = pendrel::kMaxRequest + 1 - std::min(input.size(), pendrel::kMaxRequest + 1);
      input.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return input;
  }
}

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return;
  }
}

}  // namespace

int main() {
  // Standard error is not part of the protocol: nothing a library prints may reach it.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  const std::string request = read_input();
  pendrel::Options options;
  options.system_zone = pendrel::system_zone_name();
  pendrel::VdirStore store(pendrel::VdirStore::default_root(), options.system_zone);
  pendrel::Loop loop;
  write_all(core::dump_compact(pendrel::execute(request, store, loop, options)));
  return 0;
}
