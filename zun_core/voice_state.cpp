/*
 * Keeps two mutex-guarded records for the whole process, with helpers that lock, copy or replace a
 * value, and release within one statement.
 */
#include "zun_core/voice_state.h"

#include <utility>

namespace zun_core {

core::PoisonMutex<InstallState>& install_state() {
  static core::PoisonMutex<InstallState> state;
  return state;
}

core::PoisonMutex<std::optional<std::string>>& voice_failure() {
  static core::PoisonMutex<std::optional<std::string>> failure;
  return failure;
}

bool repair_busy() { return install_state().lock_ignoring_poison()->busy; }

// The text is copied out before the temporary guard is released.
std::optional<std::string> failure_text() { return *voice_failure().lock_ignoring_poison(); }

void set_failure(std::string reason) { *voice_failure().lock_ignoring_poison() = std::move(reason); }

}  // namespace zun_core
