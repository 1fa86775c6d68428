#pragma once
// The seven iMessage commands. Each takes the calling web view and runs the caller check
// first, then its database, tool and model work on the call's thread (a send may wait on
// the system's consent prompt).

#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/command.h"

namespace imessage {

inline constexpr const char* kCannotOpenFullDiskAccess = "Could not open Full Disk Access settings";
inline constexpr const char* kCannotOpenAutomation = "Could not open Automation settings";

// Whether the Messages database can be read: open without a busy time-out, then its schema
// version. Any failure is false.
bool probe_access();

std::vector<dispatch::Command> commands();

}  // namespace imessage
