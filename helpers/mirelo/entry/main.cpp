// Mirelo, the voice room's audio helper: see helpers/mirelo/README.md.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <span>

#include "core/process.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/program.h"
#include "helpers/mirelo/pulse/platform.h"
#include "helpers/mirelo/selftest/selftest.h"

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  // A reader of our output that went away makes a write fail; it never ends the helper.
  core::ignore_sigpipe();
  try {
    switch (mirelo::modeOf(args)) {
      case mirelo::Mode::unknown: return 2;
      case mirelo::Mode::selfTest: return mirelo::selfTest(args);
      case mirelo::Mode::status:
        return mirelo::runStatus(mirelo::pulse::desktopPlatform(), mirelo::LineOutput::toFd(STDOUT_FILENO));
      case mirelo::Mode::serve:
        mirelo::holdStopSignals();  // before the sound server's thread starts
        mirelo::runServe(mirelo::pulse::desktopPlatform(), STDIN_FILENO, mirelo::LineOutput::toFd(STDOUT_FILENO));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Mirelo: %s\n", e.what());
    return 1;
  }
  return 2;
}
