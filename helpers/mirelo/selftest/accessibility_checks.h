#pragma once
// The run's checks of the guest-call automation, in their places in the run, on fixture trees
// and fixture callbacks: nothing is pressed, posted or slept.

#include "helpers/mirelo/selftest/call_checks.h"
#include "helpers/mirelo/selftest/check.h"
#include "helpers/mirelo/selftest/control_checks.h"

namespace mirelo::selftest {

// Accessibility control fixtures, conversation-control walks, menus and label drift.
template <class E>
void controlChecks(Run& run) {
  ControlChecks<E>(run).controls();
}

// Foreground ownership, start-window and hang-up sequencing, click geometry, call
// confirmation, rescans and the end of a guest's voice session.
template <class E>
void callChecks(Run& run) {
  CallChecks<E>(run).calls();
}

// Conversation-window classification, guest input states and discovery statuses.
template <class E>
void windowChecks(Run& run) {
  ControlChecks<E>(run).windows();
  CallChecks<E>(run).guests();
}

}  // namespace mirelo::selftest
