#pragma once
// The built-in self-test ("Mirelo self-test ..."): its exit code. It gets the whole argument
// vector and may end the process itself.

#include <span>

namespace mirelo {

int selfTest(std::span<char* const> args);

}  // namespace mirelo
