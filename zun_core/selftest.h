#pragma once
// The agent's self-test switch: armed once at start-up from the environment, never cleared.

#include <atomic>
#include <string_view>

namespace zun_core {

// False until selftest() runs; read with sequentially consistent loads.
extern std::atomic<bool> SELFTEST;

// Sets SELFTEST and logs "selftest armed phrase=" with the phrase in its quoted form.
void selftest(std::string_view phrase);

}  // namespace zun_core
