// The speech sidecar's `listen` output is another program's: any bytes on either stream, any
// ending, must read without a crash into an object, and the text reader must answer only on
// status 0. The first byte picks the ending, a NUL splits standard output from error.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voice/sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nul = rest.find('\0');
  voice::ListenOutput reply;
  reply.out = std::string(rest.substr(0, nul));
  if (nul != std::string_view::npos) reply.err = std::string(rest.substr(nul + 1));
  if (data[0] < 0x80)
    reply.status.code = data[0] % 4;
  else
    reply.status.signal = SIGKILL;

  const core::Json parsed = voice::read_listen_json(reply);
  if (!parsed.is_object()) std::abort();
  if (parsed.value("error", "") == "sidecar" && parsed.size() == 3 &&
      !parsed.at("detail").get<std::string>().starts_with("Selvane exit "))
    std::abort();
  if (voice::read_listen_text(reply).has_value() && reply.status.code != 0) std::abort();
  return 0;
}
