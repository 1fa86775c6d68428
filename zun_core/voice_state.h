#pragma once
// The local voice's process-wide records: the repair's install state and the failure record
// that keeps Kokoro out of use until a repair or a passing health check.
//
// Lock order: the Kokoro worker lock (voice/kokoro.h) may be held while either lock here is
// taken; no code takes the worker lock while holding one of them. The two locks here are
// never held together, nor across a child process: take one, copy or change, release.

#include <optional>
#include <string>

#include "core/poison_mutex.h"

namespace zun_core {

struct InstallState {
  bool busy = false;                  // a repair of the local voice is running
  std::string phase;                  // the last progress text of the running or last repair
  std::optional<std::string> error;   // the last failed repair's text; reset when one starts
};

// One of each per process, created on first use.
core::PoisonMutex<InstallState>& install_state();
core::PoisonMutex<std::optional<std::string>>& voice_failure();

// Whether a repair is running; a poisoned lock is read as it stands.
bool repair_busy();

// The failure record's text, if any; a poisoned lock is read as it stands.
std::optional<std::string> failure_text();

// Replaces the failure record ("synthesis-failed", "runtime-or-packages-broken").
void set_failure(std::string reason);

}  // namespace zun_core
