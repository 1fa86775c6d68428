#pragma once
// The self-test run: every group of checks over what `E` names (engine.h's Engine for the
// program), in the run's fixed order, with one counter. A run that returns has passed every
// check; one that does not ends the process (check.h).

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "helpers/mirelo/selftest/accessibility_checks.h"
#include "helpers/mirelo/selftest/check.h"
#include "helpers/mirelo/selftest/engine_checks.h"
#include "helpers/mirelo/selftest/floor_checks.h"

namespace mirelo::selftest {

struct Outcome {
  std::int64_t checks = 0;
  double ditherRMS = 0;
  double gateMs = 0;
  bool recorded = false;
};

// `recording`: a recording of the chair's voice to put through the gate, when given.
template <class E>
Outcome runChecks(Run& run, const std::optional<std::string>& recording) {
  EngineChecks<E> engine(run);
  FloorChecks<E> floor(run);
  engine.feed();
  engine.deviceOutput();
  engine.graphStart();
  floor.guestIdentity();
  controlChecks<E>(run);
  callChecks<E>(run);
  floor.tapPlans();
  floor.lateTaps();
  windowChecks<E>(run);
  floor.floor(recording);
  return {run.checks(), engine.report().ditherRMS, floor.report().gateMs, floor.report().recorded};
}

// The one line a passing run writes.
core::Json resultLine(const Outcome& outcome);

}  // namespace mirelo::selftest
