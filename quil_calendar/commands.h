#pragma once
// The calendar commands' rows: quil_calendar_list, quil_calendar_events, quil_calendar_save
// and quil_calendar_permission. Each call's body runs on the call's own thread.

#include <functional>
#include <vector>

#include "dispatch/command.h"
#include "core/json.h"
#include "core/result.h"

namespace quil_calendar {

inline constexpr const char* kWorkerStopped = "Calendar worker stopped";

std::vector<dispatch::Command> commands();

// Runs `body` on this thread; a body that throws answers kWorkerStopped.
core::Result<core::OrderedJson> on_worker(std::function<core::Result<core::OrderedJson>()> body);

}  // namespace quil_calendar
