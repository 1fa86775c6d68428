// The Kokoro worker's reply lines come from another process: every line must give either
// the reported milliseconds or a failure text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "voice/kokoro.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)voice::read_kokoro_reply(line);
  return 0;
}
