// The free space read from another program's output (`df -k`): any bytes give a number of GB
// that is finite and not negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zun_agent/ollama.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const double gb = zun_agent::read_df_free_gb(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!std::isfinite(gb) || gb < 0) std::abort();
  return 0;
}
