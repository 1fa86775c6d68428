// The chair reads the local model service's answer and the model's own JSON inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "situation_room/chair_turn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool recap : {false, true}) {
    auto said = situation_room::read_chair_answer(text, recap);
    if (said && !(*said)["text"].is_string()) std::abort();
  }
  return 0;
}
