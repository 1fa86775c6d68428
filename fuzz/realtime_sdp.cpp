// The realtime seat checks the front end's offer and the outside service's answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "situation_room/realtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (situation_room::validate_offer(text, "mini", true) && (size > situation_room::kMaxSdpBytes || !text.starts_with("v=0")))
    std::abort();
  if (auto answer = situation_room::realtime_answer(text); answer && *answer != text) std::abort();
  return 0;
}
