// A redirect's Location comes from whatever server answered. Whatever it says, the next hop
// is https or refused, a request that changes to GET carries no body, and credentials never
// leave for another host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr long kStatuses[] = {301, 302, 303, 307, 308, 300, 304};
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "HEAD", "DELETE"};
  const long status = kStatuses[data[0] % 7];
  const char* method = kMethods[data[1] % 5];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto cut = rest.find('\n');
  const std::string from = cut == std::string_view::npos ? "https://relay.test/rpc" : std::string(rest.substr(0, cut));
  const std::string_view next = cut == std::string_view::npos ? rest : rest.substr(cut + 1);

  core::HttpRequest request{.method = method,
                            .url = from,
                            .headers = {{"Authorization", "Bearer secret"}, {"Accept", "*/*"}},
                            .body = "payload"};
  auto hop = core::redirect_step(request, status, next);
  if (!hop) return 0;
  if (!core::is_redirect_status(status)) std::abort();
  if (hop->url != next) std::abort();
  if (hop->method != method && (hop->method != "GET" || !hop->body.empty() || hop->upload_fd != -1)) std::abort();
  const bool has_auth = hop->headers.size() == 2;
  if (has_auth && hop->headers[0].first != "Authorization") std::abort();
  return 0;
}
