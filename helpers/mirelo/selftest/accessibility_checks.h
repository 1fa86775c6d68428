#pragma once
// The run's checks of the guest-call automation, in their places in the run. Not built into
// this helper yet: each is an empty slot that takes the run's counter and reports through its
// failure line like every other group.

#include "helpers/mirelo/selftest/check.h"

namespace mirelo::selftest {

// Accessibility control fixtures, conversation-control walks, menus and label drift.
template <class E>
void controlChecks(Run&) {}

// Foreground ownership, start-window and hang-up sequencing, click geometry, call
// confirmation, rescans and the end of a guest's voice session.
template <class E>
void callChecks(Run&) {}

// Conversation-window classification, guest input states and discovery statuses.
template <class E>
void windowChecks(Run&) {}

}  // namespace mirelo::selftest
