// The local model's streamed chat answer, one JSON line after another: whatever the lines
// hold, the reader must not crash, and the reply must be exactly the text pieces it saw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zun_agent/reply_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string deltas;
  zun_agent::ReplyReader reader({.stopped = {},
                                 .on_text = [&](std::string_view delta) { deltas += delta; },
                                 .on_piece = [](std::string piece) {
                                   if (piece.empty()) std::abort();
                                 }});
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    if (!reader.take(input.substr(0, nl))) break;
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  if (reader.reply() != deltas) std::abort();
  return 0;
}
