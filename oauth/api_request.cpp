/*
 * Turns an ApiRequest into one HTTP exchange and hands the answer back unjudged; status_text then
 * words its status from the caller's table.
 */
#include "oauth/api_request.h"

#include <fmt/format.h>

namespace oauth {

core::Result<core::HttpResponse, core::HttpError> send_api_request(const ApiRequest& request) {
  core::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  http.headers.emplace_back("Authorization", "Bearer " + request.token);
  http.headers.insert(http.headers.end(), request.headers.begin(), request.headers.end());
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = core::dump_compact(*request.body);
  }
  http.timeout = request.timeout;
  // A 302 therefore comes back as the answer, and the token is not sent on to the address it
  // names.
  http.follow_redirects = false;
  http.max_body = request.max_body;
  http.ca_file = request.ca_file;
  return core::http_send(http);
}

std::string status_text(std::span<const StatusText> named, const char* other, long status) {
  for (const auto& entry : named)
    if (entry.status == status) return entry.text;
  // The pattern is known only at run time, so a malformed `other` throws here.
  return fmt::format(fmt::runtime(other), status);
}

}  // namespace oauth
