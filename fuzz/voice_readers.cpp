// The system voice listings are another program's output: the macOS `say -v ?` form and
// espeak-ng's `--voices` table. Any bytes must read without a crash, and the voice picked
// from them must be one of the voices read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/speech.h"
#include "voice/system_voices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  for (const auto& voices : {voice::read_say_voices(listing), platform::read_espeak_voices(listing)}) {
    for (const char* style : {"warm", "calm", "bright", "clear", "other"}) {
      auto picked = voice::pick_voice(voices, style);
      if (!picked) continue;
      bool listed = false;
      for (const auto& v : voices) listed = listed || (v.name == *picked && v.locale == "en_US");
      if (!listed) std::abort();
    }
  }
  return 0;
}
