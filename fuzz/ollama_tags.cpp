// The model list the local model service answers on /api/tags: whatever JSON it sends, the
// names read from it come without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "zun_agent/ollama.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tags = core::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (tags) (void)zun_agent::model_names(*tags);
  return 0;
}
