#pragma once
// Blocking HTTP(S) client over libcurl: one fresh connection (easy handle) per request.
//  - TLS verification of peer and host name is always on; `ca_file` replaces the CA bundle.
//  - Only http and https; redirects only when asked (at most 10, never from https to http).
//  - Any response, whatever its status (4xx, 5xx, an unfollowed 3xx), is a response;
//    HttpError is only for a transport failure. Callers word statuses themselves.
//  - A failure tells whether it came before the final response's head (nothing usable
//    arrived) or after it (status and headers arrived, the body did not arrive whole).
//  - Thread-safe: each call has its own handle and uses no signals.
//  - Redirects can also be followed by the client's own loop (`own_redirects`): each hop is a
//    fresh handle within the one `timeout`, only to https addresses; 301, 302 and 303 turn a
//    request other than HEAD into a GET without body, 307 and 308 keep method and body, and a
//    hop to another origin carries only the headers that are safe anywhere (kPortableHeaders).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core {

// Every member has an initializer, so designated initializers may leave any out.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order; a header with an empty value is sent empty (not dropped).
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent for a non-empty body and always for POST, PUT and PATCH (with its Content-Length).
  // Without a Content-Type header libcurl sends "application/x-www-form-urlencoded".
  std::string body{};
  // The whole request: connecting, sending and receiving. Zero means no limit.
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;
  // The transfer stops as soon as more body bytes than this would arrive (too_large).
  std::optional<std::size_t> max_body{};
  // A PEM file of the only CAs to trust, instead of the system's.
  std::optional<std::string> ca_file{};

  // Redirects followed by the client's own loop, at most this many in a row (more is an
  // error); nullopt leaves them to `follow_redirects`.
  std::optional<int> own_redirects{};
  // Asks for gzip ("Accept-Encoding: gzip") unless the request carries Accept-Encoding or
  // Range, and hands the decoded body on; `max_body` then counts decoded bytes.
  bool gzip = false;
  // Sent as User-Agent; without it none is sent. library_user_agent() is libcurl's own.
  std::optional<std::string> user_agent{};
  // libcurl's own Accept ("*/*") and, for a body, its form Content-Type are not sent unless
  // `headers` holds them: the request carries the caller's headers and nothing else.
  bool only_given_headers = false;
  // The body is read from this descriptor (from its offset 0, `upload_size` bytes, with
  // pread, so a redirect can send it again), never held in memory; `body` must be empty.
  int upload_fd = -1;
  std::uint64_t upload_size = 0;
  // The answer's body is not read: the call returns once the final head has arrived.
  bool stop_after_head = false;
};

// Header names that travel with a redirect to another origin; If-* as a prefix.
inline constexpr std::string_view kPortableHeaders[] = {"Accept", "Accept-Language", "Content-Type",
                                                        "Content-Language", "Range"};

// "libcurl/8.x.y": the user agent of the library itself.
std::string library_user_agent();

struct HttpResponse {
  long status = 0;
  // Of the final response only, in arrival order, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The address that gave this answer, and how many redirects led there.
  std::string url{};
  int redirects = 0;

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
  // The address last asked and how many redirects led there, when the request got that far.
  std::string url{};
  int redirects = 0;
};

// "connect", "resolve", "tls", "timeout", "too_large", "aborted" or "other".
std::string_view to_string(HttpErrorKind kind);

Result<HttpResponse, HttpError> http_send(const HttpRequest& request);

// Hands the final answer's body over in pieces as they arrive, with that answer's status;
// `on_chunk` returning false stops the transfer (kind `aborted`); an exception from it stops
// the transfer and is rethrown. The response holds status and headers; its body stays empty.
Result<HttpResponse, HttpError> http_stream(const HttpRequest& request,
                                            const std::function<bool(long status, std::string_view chunk)>& on_chunk);

// The request that follows a redirect answer of `current` with this status to `next` (the
// Location resolved against `current.url` by libcurl's URL parser), or why it is refused: an address that
// is not https, or one that cannot be read. For the client's own loop; public for its tests.
Result<HttpRequest> redirect_step(const HttpRequest& current, long status, std::string_view next);

// True for the statuses the client's own loop follows: 301, 302, 303, 307, 308.
bool is_redirect_status(long status);

// Hands the body over one complete line at a time, as the lines arrive: split on "\n", a
// trailing "\r" removed, the final unterminated piece (if non-empty) handed over at the end
// of a successful transfer. The lines of every status are handed over. `on_line` returning
// false stops the transfer (kind `aborted`); an exception from it stops the transfer and is
// rethrown. The response holds status and headers; its body stays empty.
Result<HttpResponse, HttpError> http_stream_lines(
    const HttpRequest& request, const std::function<bool(std::string_view line)>& on_line);

// What a line stream does with the body once the final answer's status is known.
enum class StreamBody {
  lines,   // hand it over line by line
  gather,  // collect it into the response's body instead (an error page to word); max_body applies
};

struct LineStreamOptions {
  // Runs once with the final answer's status: before the first line, or at the end of an
  // answer without a body. An exception stops the transfer and is rethrown.
  std::function<StreamBody(long status)> on_head{};
  // A line longer than this (no line feed within it) stops the transfer: kind too_large,
  // "a line longer than N bytes", with the answer's status.
  std::optional<std::size_t> max_line{};
};

// http_stream_lines with the answer's status first, an error page gathered, and a cap on lines.
Result<HttpResponse, HttpError> http_stream_lines(const HttpRequest& request,
                                                  const std::function<bool(std::string_view line)>& on_line,
                                                  const LineStreamOptions& options);

}  // namespace core
