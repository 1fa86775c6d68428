// The room's bridge reads every line its audio helper writes: replies, status and transcript
// events, or anything else a broken helper might send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "situation_room/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto bridge = situation_room::Bridge::create({}, {.kokoro_ready = [] { return true; }});
  bridge->handle_line(std::string_view(reinterpret_cast<const char*>(data), size));
  auto status = bridge->cached_status();
  if (!status || !status->is_object() || !(*status)["revision"].is_number_integer()) std::abort();
  return 0;
}
