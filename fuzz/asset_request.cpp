// The web view's request addresses reach the asset server as they are: cutting, decoding and
// the lookups must hold for any bytes, and every answer names a file of the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const config::AssetStore store(config::frontend_assets());
  const std::string tail(reinterpret_cast<const char*>(data), size);
  for (const std::string& url : {"tolvekos://localhost" + tail, tail}) {
    auto response = config::answer_asset_request(store, url, "tolvekos://localhost", "tolvekos://localhost");
    if (response.status != 200 || response.content_type.empty()) std::abort();
  }
  return 0;
}
