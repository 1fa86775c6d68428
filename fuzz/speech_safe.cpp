// The chair's line filter and transcript check take the owner's persona, memory and the room
// transcript, all from the front end. A kept line is always the trimmed input, within bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "situation_room/chair_prompt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)situation_room::is_prohibition(text);
  if (auto kept = situation_room::speech_safe(text)) {
    if (*kept != core::trim(text) || kept->empty()) std::abort();
    if (core::cut_scalars(*kept, situation_room::kMaxSafeLineScalars).size() != kept->size()) std::abort();
  }
  (void)situation_room::chair_system("chavruta", false, text, {.name = "Noa", .persona = std::string(text)});
  if (auto value = core::parse_strict(text)) {
    if (auto messages = situation_room::sanitized_transcript(*value)) {
      if (messages->size() != value->size()) std::abort();
    }
  }
  return 0;
}
