/*
 * Formats an error number as a description followed by the number itself.
 */
#include "core/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace core {

std::string os_error_text(int error_number) {
  // glibc leaves this text untranslated and returns null for unknown numbers.
  const char* description = strerrordesc_np(error_number);
  if (!description) return fmt::format("Unknown error {} (os error {})", error_number, error_number);
  return fmt::format("{} (os error {})", description, error_number);
}

}  // namespace core
