#pragma once
// One request to a provider's API on the user's behalf, as the mail and calendar connectors
// send it: the access token as a Bearer credential (in the Authorization header and nowhere
// else), the body as JSON when there is one, no redirect followed, and the connector's
// time-out, body cap and CA file. What an answer's status means is the connector's to say: each
// keeps its table of status texts beside it and words the rest with the number.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace oauth {

// Every member has an initializer, so designated initializers may leave any out.
struct ApiRequest {
  std::string method = "GET";
  std::string url{};
  std::string token{};
  std::optional<core::Json> body{};
  // Sent after Authorization and before the body's Content-Type, in this order.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds timeout{30000};
  std::optional<std::size_t> max_body{};
  std::optional<std::string> ca_file{};
};

// Any answer, whatever its status, is an answer; the error is the transport's (core/http.h).
core::Result<core::HttpResponse, core::HttpError> send_api_request(const ApiRequest& request);

// A connector's text for one status.
struct StatusText {
  long status;
  const char* text;
};

// The text `named` gives `status`, else `other` with the number in place of "{}".
std::string status_text(std::span<const StatusText> named, const char* other, long status);

}  // namespace oauth
