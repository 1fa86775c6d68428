#pragma once
// Random (version 4) UUIDs in their standard text form, upper case: the helper's names for the
// things it makes and its one-time tokens.

#include <string>

namespace mirelo {

std::string newUUID();

}  // namespace mirelo
