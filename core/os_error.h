#pragma once
// The system's own description of an error number, as users and logs see it.

#include <string>

namespace core {

// "Permission denied (os error 13)": the C library's English description (whatever the
// locale) and the number; "Unknown error 4242 (os error 4242)" for a number it does not know.
std::string os_error_text(int error_number);

}  // namespace core
