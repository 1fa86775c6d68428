/*
 * Ends the run at its first failure: Run::fail forms one line from place, group and message, and
 * endRun writes it to standard error and exits.
 */
#include "helpers/mirelo/selftest/check.h"

#include <unistd.h>

#include <cerrno>

namespace mirelo::selftest {

std::string failureLine(std::uint_least32_t line, std::string_view group, std::string_view message) {
  std::string text = "self-test failed at line " + std::to_string(line) + " (" + std::string(group) + ")";
  if (!message.empty()) text += ": " + std::string(message);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void endRun(std::string_view text) {
  // A partial write continues with the rest and an interrupted one is retried; another error drops
  // the text, but the exit still follows.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(1);
}

void Run::fail(std::source_location where, std::string_view message) const {
  endRun(failureLine(where.line(), group_, message) + "\n");
}

}  // namespace mirelo::selftest
