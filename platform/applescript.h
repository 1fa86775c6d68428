#pragma once
// Runs an AppleScript program, for the Messages application. The program travels on the
// tool's standard input only: never on its command line (which every user can read in the
// process list), never in a file, never through a shell.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

// Where a run that produced no outcome failed.
enum class ScriptStep {
  start,  // the tool could not be started (or there is none)
  input,  // it started without a pipe for its input
  write,  // the program could not be written whole to its input
  wait,   // waiting for it failed
};

struct ScriptFailure {
  ScriptStep step;
  std::string message;
};

// How a run that went through ended.
struct ScriptOutcome {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
  std::string error_output;      // standard error, at most the runner's cap
  bool success() const { return exit_code == 0; }
};

class AppleScript {
 public:
  virtual ~AppleScript() = default;
  // Blocks until the tool has exited; the first run may wait on the system's consent prompt.
  virtual core::Result<ScriptOutcome, ScriptFailure> run(std::string_view program) = 0;
};

struct OsascriptSettings {
  std::string tool = "osascript";  // looked up on the inherited PATH
  std::size_t max_error = 64 * 1024;
};

// `osascript -` with the program on standard input, standard output discarded; a program the
// tool did not read to its end is the write failure whatever its exit status.
std::shared_ptr<AppleScript> osascript_runner(OsascriptSettings settings = {});

// Linux has no AppleScript: an `osascript` found there would be another program. Starts
// nothing and answers the start failure.
std::shared_ptr<AppleScript> default_applescript();

}  // namespace platform
