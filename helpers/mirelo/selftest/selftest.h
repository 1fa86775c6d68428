#pragma once
// The built-in self-test, "Mirelo self-test [recording]": the engine's own code against
// synthetic audio and a fake output device, no device, sound server, display or bus needed.
// A pass writes one JSON line to standard output and answers 0; a failure writes one line to
// standard error and ends the process with 1 itself (check.h). Arguments after the recording
// are ignored.

#include <span>

namespace mirelo {

// `args` is argv: the program's name, "self-test", then the optional recording.
int selfTest(std::span<char* const> args);

}  // namespace mirelo
