#pragma once
// Blocking HTTP(S) client over libcurl: one fresh connection (easy handle) per request.
//  - TLS verification of peer and host name is always on; `ca_file` replaces the CA bundle.
//  - Only http and https; redirects only when asked (at most 10, never from https to http).
//  - Any response, whatever its status (4xx, 5xx, an unfollowed 3xx), is a response;
//    HttpError is only for a transport failure. Callers word statuses themselves.
//  - A failure tells whether it came before the final response's head (nothing usable
//    arrived) or after it (status and headers arrived, the body did not arrive whole).
//  - Thread-safe: each call has its own handle and uses no signals.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a header with an empty value is sent empty (not dropped).
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent for a non-empty body and always for POST, PUT and PATCH (with its Content-Length).
  // Without a Content-Type header libcurl sends "application/x-www-form-urlencoded".
  std::string body;
  // The whole request: connecting, sending and receiving. Zero means no limit.
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;
  // The transfer stops as soon as more body bytes than this would arrive (too_large).
  std::optional<std::size_t> max_body;
  // A PEM file of the only CAs to trust, instead of the system's.
  std::optional<std::string> ca_file;
};

struct HttpResponse {
  long status = 0;
  // Of the final response only, in arrival order, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind { connect, resolve, tls, timeout, too_large, aborted, other };

struct HttpError {
  HttpErrorKind kind;
  std::string message;
  // The status of the final response when its status line and headers had arrived before
  // the failure (a body cut short, a time-out or a size limit while reading it); nullopt for
  // a failure before that (no connection, TLS, a time-out waiting for the answer, an answer
  // that is not HTTP). A redirect that is being followed is not a final response.
  std::optional<long> head_status{};
};

// "connect", "resolve", "tls", "timeout", "too_large", "aborted" or "other".
std::string_view to_string(HttpErrorKind kind);

Result<HttpResponse, HttpError> http_send(const HttpRequest& request);

// Hands the body over one complete line at a time, as the lines arrive: split on "\n", a
// trailing "\r" removed, the final unterminated piece (if non-empty) handed over at the end
// of a successful transfer. The lines of every status are handed over. `on_line` returning
// false stops the transfer (kind `aborted`); an exception from it stops the transfer and is
// rethrown. The response holds status and headers; its body stays empty.
Result<HttpResponse, HttpError> http_stream_lines(
    const HttpRequest& request, const std::function<bool(std::string_view line)>& on_line);

}  // namespace core
