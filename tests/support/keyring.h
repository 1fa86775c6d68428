#pragma once
// A real keyring for end-to-end tests: the test runs itself again as a child inside
// `dbus-run-session`, where a fresh gnome-keyring-daemon is started and unlocked, so the
// program under test finds a Secret Service on its session bus and nothing of the machine's.
//
//   TEST_F(MyProgramTest, KeepsItsSecrets) {
//     if (!testsupport::in_keyring_session(env)) return;  // the parent waits for the child here
//     ... drive the program; its keychain is the private keyring ...
//   }

#include "tests/support/env.h"

namespace testsupport {

// In the parent: runs the current test in a child inside a private session (skipping it when
// dbus-run-session or gnome-keyring-daemon is missing), checks that the child's run passed, and
// answers false. In the child: starts and unlocks the keyring and answers true.
bool in_keyring_session(const IsolatedEnv& env);

}  // namespace testsupport
