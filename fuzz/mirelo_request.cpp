// The audio helper's standard input: bytes through its line handling and every row of its
// protocol, on the scripted machine. Every line it writes must be a JSON object: a reply or an
// event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirelo::sim::SimRoom sim;
  sim.machine.devices->setBlackHole(size % 2 ? std::optional<mirelo::DeviceID>(3) : std::nullopt);
  mirelo::LineSplitter splitter;
  const mirelo::LineSink line = [&](std::string_view text) { sim.sendLine(text); };
  splitter.feed(std::string_view(reinterpret_cast<const char*>(data), size), line);
  splitter.finish(line);
  for (const auto& written : sim.take()) {  // parsing a line that is not JSON throws: a finding
    if (!written.is_object()) std::abort();
    if (!written.contains("event") && !(written.contains("id") && written.contains("ok") && written.contains("status")))
      std::abort();
  }
  return 0;
}
