#pragma once
// The module's own patterns are constants: one that does not compile is a fault of the build,
// so the process stops with "static mail privacy pattern" rather than run without it.

#include "core/regex.h"

namespace quil_mail {

core::Regex fixed_pattern(const char* pattern);

}  // namespace quil_mail
