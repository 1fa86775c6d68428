#pragma once
// The agent's self-test: armed once at start-up from the environment, never cleared. The
// front end drives the turns; these answer its questions and end the process.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zun_core {

// False until selftest() runs; read with sequentially consistent loads.
extern std::atomic<bool> SELFTEST;

// Sets SELFTEST and logs "selftest armed phrase=" with the phrase in its quoted form.
void selftest(std::string_view phrase);

// A self-test variable's value; one that is not valid UTF-8 counts as unset.
std::optional<std::string> selftest_variable(const char* name);

// Outside self-test mode null; otherwise TOLVEKOS_SELFTEST, or null when unset.
core::Json selftest_phrase();

// Outside self-test mode, or without TOLVEKOS_SELFTEST_TYPED, null; otherwise
// {"messages": the value split at '|', trimmed, blanks dropped, "holdSecs": TOLVEKOS_SELFTEST_HOLD
// as an unsigned decimal (a leading '+' allowed), 0 when it is anything else}.
core::OrderedJson selftest_typed();

// Outside self-test mode null; otherwise logs "selftest done" and ends the process at once
// with status 0, without the application's own shutdown.
core::Json selftest_exit();

}  // namespace zun_core
