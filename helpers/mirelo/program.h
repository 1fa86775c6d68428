#pragma once
// The program: its modes and what each does with the machine it is given.
//   Mirelo             the status report as one line, exit 0 (same as "status")
//   Mirelo status      the same
//   Mirelo serve       the protocol on standard input and output until input ends, exit 0
//   Mirelo self-test   the built-in self-test
//   anything else      exit 2 at once, writing nothing
// Arguments after the mode are ignored.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

enum class Mode { status, serve, selfTest, unknown };

// `args` is argv: the program's name first.
Mode modeOf(std::span<char* const> args);

// One status line (its discovery empty: no scan runs), then 0.
int runStatus(const Platform& platform, std::shared_ptr<LineOutput> output);

// Blocks SIGTERM and SIGINT in this thread and every thread it starts later: call it before any
// thread exists; runServe then takes them as the end of input.
void holdStopSignals();

// Serves requests from `inFd` on the main thread's queue and the control queue. Leftovers of
// helpers that died are cleared first. At the end of input (or SIGTERM or SIGINT, after
// holdStopSignals) the room is stopped, its guest taps are closed and the process ends with 0.
// Never returns.
[[noreturn]] void runServe(const Platform& platform, int inFd, std::shared_ptr<LineOutput> output);

// The start-up line of "serve" in the log.
std::string serveLine(long pid, long parent, bool trusted, bool posting, std::optional<DeviceID> blackHole);

}  // namespace mirelo
