// Desktop entry files come from folders any installed package or the user can write. Reading
// one must not crash, and an entry that a launcher lists always has a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/desktop/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > platform::desktop::kDesktopEntryLimit) return 0;
  auto entry = platform::desktop::read_desktop_entry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (entry && entry->listed && entry->name.empty()) std::abort();
  if (entry && entry->program.find('/') != std::string::npos) std::abort();
  return 0;
}
