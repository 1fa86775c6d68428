// The sign-in listener's request target comes from whatever connects to the loopback port.
// Splitting and decoding it must never fail, and the decoded pairs must encode and decode
// back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto [path, query] = url::split_target(target);
  if (path.find('?') != std::string_view::npos) std::abort();
  if (std::string(path) + (path.size() < target.size() ? "?" : "") + std::string(query) != target) std::abort();

  const auto pairs = url::decode_form(query);
  const auto map = url::unique_map(pairs);
  if (map && map->size() != pairs.size()) std::abort();
  if (url::decode_form(url::encode_form(pairs)) != pairs) std::abort();
  return 0;
}
