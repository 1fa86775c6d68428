/*
 * Ends the run at a failed label-drift check, giving its line but no group.
 */
#include "helpers/mirelo/selftest/label_drift.h"

#include "helpers/mirelo/selftest/check.h"

namespace mirelo::selftest {

void labelDriftFailed(std::uint_least32_t line) {
  endRun("label drift self-test failed at line " + std::to_string(line) + "\n");
}

}  // namespace mirelo::selftest
