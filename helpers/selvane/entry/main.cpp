// Selvane, the speech sidecar: see helpers/selvane/README.md.

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "helpers/selvane/selvane.h"

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nobody reads us any more
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of our output that went away makes a write fail; it never ends the run.
  core::ignore_sigpipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  selvane::Reply reply;
  try {
    reply = selvane::run(args, {});
  } catch (const std::exception& e) {
    reply = {.status = 1, .err = std::string("Selvane: ") + e.what() + "\n"};
  }
  write_all(STDOUT_FILENO, reply.out);
  write_all(STDERR_FILENO, reply.err);
  return reply.status;
}
