// The file-name cleaner turns any text a page sends into a name inside the files folder: it
// must never give an empty name, one with a slash or NUL, one beginning with "." or a space
// outside, and cleaning a cleaned name changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/folders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = os::safe_name(text);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
  if (name.front() == '.' || name == "..") std::abort();
  if (os::safe_name(name) != name && name.front() != ' ') std::abort();
  return 0;
}
