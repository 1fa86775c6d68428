/*
 * Runs every group of checks against the built-in engine and turns the result into one JSON line
 * and an exit code. selfTest takes an optional recording from argv and hands it to runChecks with
 * a fresh counter; resultLine then shapes the outcome as JSON. A failed check ends the process
 * inside runChecks, so the line is built only after a pass.
 */
#include "helpers/mirelo/selftest/selftest.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "helpers/mirelo/feed.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/selftest/engine.h"
#include "helpers/mirelo/selftest/run.h"

namespace mirelo {
namespace selftest {
namespace {

// The float as its shortest text reads it: 0.003, not the double nearest to the float.
double shortest(float value) {
  char text[32];
  // to_chars writes no terminator, so one byte is held back for the zero that strtod needs.
  const auto written = std::to_chars(text, text + sizeof text - 1, value);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

core::Json resultLine(const Outcome& outcome) {
  // The literal true entries hold because runChecks returned; only the count, RMS, gate time and
  // recording flag come from the outcome.
  return {{"ok", true},
          {"checks", outcome.checks},
          {"syntheticPCM", true},
          {"noHardwareOpened", true},
          {"continuousBlackHoleFeed", true},
          {"blackHoleOutputOnly", true},
          {"blackHoleDither", true},
          {"blackHoleDitherPeak", shortest(ditherPeak)},
          {"blackHoleDitherRMS", outcome.ditherRMS},
          {"blackHoleStereoLayouts", true},
          {"blackHoleSelfEchoExcluded", true},
          {"defaultDeviceIDsUnchanged", true},
          {"cooldownMs", static_cast<std::int64_t>(kCooldownMs)},
          {"bargeAtNextRender", true},
          {"measuredCPUGateMs", outcome.gateMs},
          {"micToDeviceLatencyTested", false},
          {"competingConcurrentFeeds", true},
          {"staleSyllablesFlushed", true},
          {"recordedKokoroPCMThroughGate", outcome.recorded}};
}

}  // namespace selftest

int selfTest(std::span<char* const> args) {
  std::optional<std::string> recording;
  // A null entry counts as no recording.
  if (args.size() > 2 && args[2]) recording = args[2];
  selftest::Run run;
  const selftest::Outcome outcome = selftest::runChecks<selftest::Engine>(run, recording);
  // A pass that could not be written is not reported as one.
  return LineOutput::toFd(STDOUT_FILENO)->emit(selftest::resultLine(outcome)) ? 0 : 1;
}

}  // namespace mirelo
