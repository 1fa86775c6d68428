#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>

namespace core {
namespace {

constexpr long kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::unexpected<HttpError> error(HttpErrorKind kind, std::string message,
                                 std::optional<long> head_status = std::nullopt) {
  return std::unexpected(HttpError{kind, std::move(message), head_status});
}

// "HTTP/1.1 200 OK" gives 200; anything unreadable gives 0.
long status_of(std::string_view status_line) {
  auto space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
  long status = 0;
  for (char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Token characters of RFC 9110, for methods and header names.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct Transfer {
  std::optional<std::size_t> max_body;
  const std::function<bool(std::string_view)>* on_line = nullptr;  // null: collect the body
  bool follow_redirects = false;
  HttpResponse response;
  long status = 0;                  // of the response whose head is arriving
  std::optional<long> head_status;  // set once a final response's head is complete
  std::string pending;  // streaming: the start of a line not yet complete
  std::size_t received = 0;
  bool too_large = false;
  bool aborted = false;
  std::exception_ptr exception;

  // False when the reader stopped the transfer (or threw).
  bool deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      if ((*on_line)(line)) return true;
    } catch (...) {
      exception = std::current_exception();
    }
    aborted = true;
    return false;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.max_body && n > *t.max_body - std::min(t.received, *t.max_body)) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  try {
    if (!t.on_line) {
      t.response.body.append(data, n);
      return n;
    }
    t.pending.append(data, n);
  } catch (...) {
    t.exception = std::current_exception();
    t.aborted = true;
    return 0;
  }
  std::string_view rest = t.pending;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    if (!t.deliver(rest.substr(0, end))) return 0;
    rest.remove_prefix(end + 1);
  }
  t.pending.erase(0, t.pending.size() - rest.size());
  return n;
}

// True when the head just completed is the last one: not interim (1xx), and not a redirect
// that libcurl goes on to follow.
bool is_final_head(const Transfer& t) {
  if (t.status >= 100 && t.status < 200) return false;
  const bool redirect = t.status >= 300 && t.status < 400 && t.response.header("Location");
  return !(redirect && t.follow_redirects);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& headers = t.response.headers;
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      headers.clear();  // a new response begins: an interim one or a followed redirect
      t.status = status_of(line);
    } else if (line.empty()) {
      if (is_final_head(t)) t.head_status = t.status;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!headers.empty()) {  // an obsolete folded continuation line
        auto& value = headers.back().second;
        if (!value.empty()) value += ' ';
        value += trim(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::resolve;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::too_large;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::aborted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    default:
      return HttpErrorKind::other;
  }
}

std::string describe(HttpErrorKind kind, std::string_view detail,
                     std::optional<std::size_t> max_body) {
  switch (kind) {
    case HttpErrorKind::connect:
      return "could not connect: " + std::string(detail);
    case HttpErrorKind::resolve:
      return "could not resolve the host: " + std::string(detail);
    case HttpErrorKind::tls:
      return "TLS failed: " + std::string(detail);
    case HttpErrorKind::timeout:
      return "timed out: " + std::string(detail);
    case HttpErrorKind::too_large:
      return "response body larger than " + std::to_string(max_body.value_or(0)) + " bytes";
    case HttpErrorKind::aborted:
      return "transfer stopped by the reader";
    case HttpErrorKind::other:
      break;
  }
  return "HTTP request failed: " + std::string(detail);
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<HttpResponse, HttpError> perform(const HttpRequest& request, Transfer& t) {
  if (!is_token(request.method))
    return error(HttpErrorKind::other, "invalid HTTP method \"" + request.method + "\"");
  if (CURLcode rc = global_init(); rc != CURLE_OK)
    return error(HttpErrorKind::other,
                 std::string("could not initialise libcurl: ") + curl_easy_strerror(rc));

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (!head) return false;
    (void)headers.release();  // the same list, or its first node when it was empty
    headers.reset(head);
    return true;
  };
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value))
      return error(HttpErrorKind::other, "invalid HTTP header \"" + name + "\"");
    has_expect = has_expect || iequals(name, "Expect");
    // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return error(HttpErrorKind::other, "out of memory");
  }
  // No "Expect: 100-continue" round trip before a large body unless the caller asks for it.
  if (!has_expect && !add_header("Expect:")) return error(HttpErrorKind::other, "out of memory");

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return error(HttpErrorKind::other, "could not create a libcurl handle");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  const bool https = request.url.size() >= 8 && iequals(request.url.substr(0, 8), "https://");
  const auto timeout_ms = std::clamp<long long>(request.timeout.count(), 0, LONG_MAX);
  const std::string& method = request.method;
  const bool sends_body =
      method != "HEAD" &&
      (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");

  CURLcode rc = CURLE_OK;
#define TOLVEKOS_SET(option, value)                  \
  do {                                               \
    if (rc == CURLE_OK)                              \
      rc = curl_easy_setopt(h, option, value);       \
  } while (false)
  TOLVEKOS_SET(CURLOPT_ERRORBUFFER, errbuf);
  TOLVEKOS_SET(CURLOPT_NOSIGNAL, 1L);
  TOLVEKOS_SET(CURLOPT_URL, request.url.c_str());
  TOLVEKOS_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  TOLVEKOS_SET(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  TOLVEKOS_SET(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  TOLVEKOS_SET(CURLOPT_MAXREDIRS, kMaxRedirects);
  TOLVEKOS_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  TOLVEKOS_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  TOLVEKOS_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    TOLVEKOS_SET(CURLOPT_CAINFO, request.ca_file->c_str());
    TOLVEKOS_SET(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (method == "HEAD") {
    TOLVEKOS_SET(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    TOLVEKOS_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    TOLVEKOS_SET(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") TOLVEKOS_SET(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    TOLVEKOS_SET(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  TOLVEKOS_SET(CURLOPT_HTTPHEADER, headers.get());
  if (request.max_body && *request.max_body <= static_cast<std::size_t>(LLONG_MAX))
    TOLVEKOS_SET(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  TOLVEKOS_SET(CURLOPT_WRITEFUNCTION, on_body);
  TOLVEKOS_SET(CURLOPT_WRITEDATA, &t);
  TOLVEKOS_SET(CURLOPT_HEADERFUNCTION, on_header);
  TOLVEKOS_SET(CURLOPT_HEADERDATA, &t);
#undef TOLVEKOS_SET
  if (rc != CURLE_OK)
    return error(HttpErrorKind::other,
                 std::string("could not set up the request: ") + curl_easy_strerror(rc));

  rc = curl_easy_perform(h);
  if (t.exception) std::rethrow_exception(t.exception);
  if (rc != CURLE_OK) {
    HttpErrorKind kind = t.too_large ? HttpErrorKind::too_large
                         : t.aborted ? HttpErrorKind::aborted
                                     : kind_of(rc);
    // libcurl refuses a too large Content-Length while the head is still arriving.
    if (kind == HttpErrorKind::too_large && !t.head_status && t.status >= 200) t.head_status = t.status;
    std::string_view detail = errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc);
    long redirects = 0;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0)
      return error(kind, "redirect refused: " + std::string(trim(detail)), t.head_status);
    return error(kind, describe(kind, trim(detail), request.max_body), t.head_status);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);

  if (t.on_line && !t.pending.empty() && !t.deliver(t.pending)) {
    if (t.exception) std::rethrow_exception(t.exception);
    return error(HttpErrorKind::aborted, describe(HttpErrorKind::aborted, "", std::nullopt),
                 t.head_status);
  }
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::resolve:
      return "resolve";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::too_large:
      return "too_large";
    case HttpErrorKind::aborted:
      return "aborted";
    case HttpErrorKind::other:
      break;
  }
  return "other";
}

Result<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  Transfer t;
  t.max_body = request.max_body;
  t.follow_redirects = request.follow_redirects;
  return perform(request, t);
}

Result<HttpResponse, HttpError> http_stream_lines(
    const HttpRequest& request, const std::function<bool(std::string_view line)>& on_line) {
  Transfer t;
  t.max_body = request.max_body;
  t.follow_redirects = request.follow_redirects;
  t.on_line = &on_line;
  return perform(request, t);
}

}  // namespace core
