/*
 * Runs blocking HTTP requests on libcurl, with whole-body, chunk and line delivery built on one
 * core. The public entry points put a Transfer on their stack, point it at the caller's callback
 * if there is one, and pass it to send(), which calls perform() once or once per redirect hop.
 * perform() sets up a new easy handle; libcurl then calls on_header, on_body and on_read, which
 * share that Transfer and leave flags in it. A callback can stop libcurl only through its return
 * value, so perform() has to read those flags afterwards to tell a wanted stop from a failure.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace core {
namespace {

// Limits only the redirects libcurl follows by itself; the loop in send() counts against
// `own_redirects` instead.
constexpr long kMaxRedirects = 10;

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Leaving `head_status` out says that the failure came before a final response's head was
// complete.
std::unexpected<HttpError> error(HttpErrorKind kind, std::string message,
                                 std::optional<long> head_status = std::nullopt) {
  return std::unexpected(HttpError{kind, std::move(message), head_status});
}

// "HTTP/1.1 200 OK" gives 200; anything unreadable gives 0.
long status_of(std::string_view status_line) {
  auto space = status_line.find(' ');
  // Three characters must follow the space: "HTTP/1.1 200" has its space at 8 and length 12, which
  // just passes, while "HTTP/1.1 20" gives 0.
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

// A CR or LF would end the header line and let the rest of the value pass as another header; a NUL
// would cut the line short where it is handed to libcurl as a C string. The explicit length 3 is
// what makes the NUL part of the searched set.
bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The outcome of the first call is kept for the life of the process: if it failed, later requests
// report the same code and no second attempt is made. call_once also makes `result` visible to
// threads that arrive later.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// State of one call, reached by the libcurl callbacks through their user pointer. The first group
// is set by the entry point and send() and holds for the whole call; the rest describes the hop in
// progress.
struct Transfer {
  std::optional<std::size_t> max_body;
  const std::function<bool(std::string_view)>* on_line = nullptr;  // null: collect the body
  const std::function<bool(long, std::string_view)>* on_chunk = nullptr;
  bool follow_redirects = false;
  bool own_redirects = false;
  bool stop_after_head = false;
  int upload_fd = -1;
  std::uint64_t upload_size = 0;

  // Per hop from here on.
  std::uint64_t upload_offset = 0;
  // An errno value, 0 while reading goes well; perform() uses it to tell a failed read from a stop
  // asked for by the reader.
  int upload_error = 0;
  bool stopped_at_head = false;             // the head was all the caller wanted
  std::optional<std::string> redirect_to;  // our own loop goes on there
  HttpResponse response;
  long status = 0;                  // of the response whose head is arriving
  std::optional<long> head_status;  // set once a final response's head is complete
  std::string pending;  // streaming: the start of a line not yet complete
  // Body bytes accepted so far in this hop, counted as libcurl hands them over, so after any
  // decoding.
  std::size_t received = 0;
  bool too_large = false;
  bool aborted = false;
  // What a caller's callback threw. It must not unwind through libcurl's C frames, so it waits
  // here until perform() rethrows it.
  std::exception_ptr exception;

  // Needed before each round of the redirect loop: a leftover `redirect_to` would make a final
  // answer look like another redirect, and leftover `upload_offset` would send only the tail of
  // the file. `exception` needs no reset, since perform() rethrows it and so ends the loop.
  void begin_hop() {
    upload_offset = 0;
    upload_error = 0;
    stopped_at_head = false;
    redirect_to.reset();
    response = {};
    status = 0;
    head_status.reset();
    pending.clear();
    received = 0;
    too_large = false;
    aborted = false;
  }

  // False when the reader stopped the transfer (or threw).
  bool deliver(std::string_view line) {
    // Removes one "\r" only, so a line that is just "\r" is handed over as an empty line.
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
  // Compares with the room left rather than adding, so nothing can overflow; the min keeps the
  // subtraction from wrapping. With a limit of 10 and 7 received, a piece of 3 is accepted and a
  // piece of 4 is refused whole, none of it reaching the caller.
  if (t.max_body && n > *t.max_body - std::min(t.received, *t.max_body)) {
    t.too_large = true;
    // Any count other than `n` makes libcurl fail with CURLE_WRITE_ERROR, here and in on_header;
    // the flag set beforehand carries the real reason.
    return 0;
  }
  t.received += n;
  if (t.on_chunk) {
    try {
      if ((*t.on_chunk)(t.head_status.value_or(t.status), std::string_view(data, n))) return n;
    } catch (...) {
      t.exception = std::current_exception();
    }
    t.aborted = true;
    return 0;
  }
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
  // `rest` is a view into `pending`, so `pending` must stay unchanged until the loop is done. For
  // "ab\ncd" the loop delivers "ab", leaves `rest` as "cd", and the erase then drops 5 - 2 = 3
  // bytes. Erasing once at the end avoids shifting the buffer for each line.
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
  const bool location = t.response.header("Location").has_value();
  // The client's own loop takes precedence over `follow_redirects`. In both modes a 3xx without a
  // Location is final, since there is nowhere to go.
  if (t.own_redirects) return !(location && is_redirect_status(t.status));
  const bool redirect = t.status >= 300 && t.status < 400 && location;
  return !(redirect && t.follow_redirects);
}

// Called by libcurl once per header line, with the blank line that ends a head included. That
// blank line is where the decision falls: wait for another head, stop here, or let the body come.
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
      if (t.status >= 100 && t.status < 200) return n;  // an interim answer: more heads follow
      if (!is_final_head(t)) {
        // Our own loop goes on from here; the redirect's body is of no use.
        if (t.own_redirects) {
          // Only marks that a redirect was met; perform() replaces the text with the resolved
          // address. Returning 0 then ends the transfer on purpose.
          t.redirect_to = "";
          return 0;
        }
        return n;
      }
      // From here on a failure counts as one after the head, and on_body passes this status to the
      // chunk callback.
      t.head_status = t.status;
      if (t.stop_after_head) {
        t.stopped_at_head = true;
        return 0;
      }
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // Joined to the value before it with one space: "X: a" followed by "   b" gives "a b". With
      // no header yet to continue, the line is dropped.
      if (!headers.empty()) {  // an obsolete folded continuation line
        auto& value = headers.back().second;
        if (!value.empty()) value += ' ';
        value += trim(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon, so colons within the value survive. Repeated names stay
      // separate entries, in arrival order.
      headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

// The upload body, read from the descriptor at the hop's own offset.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::uint64_t left = t.upload_size - t.upload_offset;
  // The smaller of the remaining bytes and libcurl's buffer, so a file that grew meanwhile is
  // still sent only up to the announced size.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  for (;;) {
    // pread leaves the descriptor's own file position alone, so `upload_offset` is the only
    // position that counts and resetting it is enough to send the file again.
    const ssize_t n = ::pread(t.upload_fd, buffer, want, static_cast<off_t>(t.upload_offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file before `upload_size` bytes is an error, because the length was already
      // announced: with size 100 and a file now 60 bytes long, the read at offset 60 returns 0 and
      // EIO is reported.
      t.upload_error = n < 0 ? errno : EIO;  // a file that shrank while it was sent
      return CURL_READFUNC_ABORT;
    }
    // A short read is fine: the offset moves by what was read and libcurl asks again for the rest.
    t.upload_offset += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

// Sees only libcurl's code. Stops made by on_body arrive as CURLE_WRITE_ERROR and would end up as
// `other`, so perform() looks at the Transfer's flags first.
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

// One deleter for both libcurl resources; the pointer type picks the overload.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// `location` (absolute, or relative to `base`) as an absolute address; empty when unreadable.
std::string resolve_location(const std::string& base, const std::string& location) {
  // c_str() would end at the NUL and a shortened address would be resolved instead.
  if (location.find('\0') != std::string::npos) return {};
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  // Setting a URL on a handle that already holds one resolves the new one against it, so the base
  // must go in first. A base path of /x/y with the location "z" gives /x/z.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return {};
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return {};
  // The text is allocated by libcurl: it is copied, then released with curl_free.
  std::string out = text;
  curl_free(text);
  return out;
}

// One hop on a handle of its own. Method and headers are checked before anything is sent, since
// they go into the request as they stand. An answer returned from here may also be a redirect for
// send() to follow; `t.redirect_to` tells.
Result<HttpResponse, HttpError> perform(const HttpRequest& request, Transfer& t) {
  if (!is_token(request.method))
    return error(HttpErrorKind::other, "invalid HTTP method \"" + request.method + "\"");
  if (CURLcode rc = global_init(); rc != CURLE_OK)
    return error(HttpErrorKind::other,
                 std::string("could not initialise libcurl: ") + curl_easy_strerror(rc));

  // libcurl keeps a pointer to this list and does not copy it, so it must live until the transfer
  // is over. Being declared before the handle, it is also destroyed after it.
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // On failure libcurl returns null and leaves the old list as it was, still owned by `headers`.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (!head) return false;
    (void)headers.release();  // the same list, or its first node when it was empty
    headers.reset(head);
    return true;
  };
  auto given = [&request](std::string_view header) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return core::ascii_iequals(h.first, header); });
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value))
      return error(HttpErrorKind::other, "invalid HTTP header \"" + name + "\"");
    // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return error(HttpErrorKind::other, "out of memory");
  }
  // A descriptor takes precedence over `body`. An empty body still counts as sent for POST, PUT
  // and PATCH, which gives them a Content-Length of 0; a DELETE without a body goes out with no
  // body at all.
  const bool uploads = request.upload_fd >= 0;
  const std::string& method = request.method;
  const bool sends_body =
      !uploads && method != "HEAD" &&
      (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
  // "Name:" keeps a header libcurl would add by itself off the request. No "Expect:
  // 100-continue" round trip before a large body unless the caller asks for it.
  std::vector<const char*> withheld;
  if (!given("Expect")) withheld.push_back("Expect:");
  if (request.only_given_headers && !given("Accept")) withheld.push_back("Accept:");
  if (request.only_given_headers && (sends_body || uploads) && !given("Content-Type"))
    withheld.push_back("Content-Type:");
  for (const char* header : withheld)
    if (!add_header(header)) return error(HttpErrorKind::other, "out of memory");

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return error(HttpErrorKind::other, "could not create a libcurl handle");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  // Only the starting scheme matters: when it is https, libcurl may not follow a redirect down to
  // http.
  const bool https = request.url.size() >= 8 && core::ascii_iequals(request.url.substr(0, 8), "https://");
  // A negative timeout becomes 0, which libcurl takes as no limit; the upper bound keeps the cast
  // to long from changing the value where long is 32 bits.
  const auto timeout_ms = std::clamp<long long>(request.timeout.count(), 0, LONG_MAX);

  // Holds the first option that failed; the macro then skips the remaining ones, so a single check
  // after the last option covers them all. curl_easy_setopt is variadic, so each number must
  // already have the type libcurl expects, hence 1L and the curl_off_t casts.
  CURLcode rc = CURLE_OK;
#define TOLVEKOS_SET(option, value)                  \
  do {                                               \
    if (rc == CURLE_OK)                              \
      rc = curl_easy_setopt(h, option, value);       \
  } while (false)
  TOLVEKOS_SET(CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl may use signals for its timeouts, and those belong to the whole process,
  // not to one thread.
  TOLVEKOS_SET(CURLOPT_NOSIGNAL, 1L);
  TOLVEKOS_SET(CURLOPT_URL, request.url.c_str());
  TOLVEKOS_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  TOLVEKOS_SET(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  TOLVEKOS_SET(CURLOPT_FOLLOWLOCATION, request.follow_redirects && !request.own_redirects ? 1L : 0L);
  TOLVEKOS_SET(CURLOPT_MAXREDIRS, kMaxRedirects);
  TOLVEKOS_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  TOLVEKOS_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  TOLVEKOS_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    TOLVEKOS_SET(CURLOPT_CAINFO, request.ca_file->c_str());
    // Clears the default CA directory too, otherwise its certificates would be accepted beside
    // those in `ca_file`.
    TOLVEKOS_SET(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // Setting this option also makes libcurl decode the answer. It is left out with Range because a
  // slice of compressed data need not be decodable by itself.
  if (request.gzip && !given("Accept-Encoding") && !given("Range")) TOLVEKOS_SET(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (request.user_agent) TOLVEKOS_SET(CURLOPT_USERAGENT, request.user_agent->c_str());
  if (method == "HEAD") {
    // Tells libcurl that no body follows; as a mere custom method name, HEAD would leave it
    // waiting for the bytes that Content-Length announces.
    TOLVEKOS_SET(CURLOPT_NOBODY, 1L);
  } else if (uploads) {
    TOLVEKOS_SET(CURLOPT_UPLOAD, 1L);
    TOLVEKOS_SET(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
    TOLVEKOS_SET(CURLOPT_READFUNCTION, on_read);
    TOLVEKOS_SET(CURLOPT_READDATA, &t);
    // CURLOPT_UPLOAD means PUT by itself, just as POSTFIELDS below means POST; another method only
    // replaces the word in the request line.
    if (method != "PUT") TOLVEKOS_SET(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (sends_body) {
    // With the size given, the body may contain NUL bytes. POSTFIELDS stores only the pointer, so
    // `request` must outlive the transfer.
    TOLVEKOS_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    TOLVEKOS_SET(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") TOLVEKOS_SET(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    TOLVEKOS_SET(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  TOLVEKOS_SET(CURLOPT_HTTPHEADER, headers.get());
  // Lets libcurl refuse an announced length before any body arrives; on_body enforces the limit
  // for bodies without one and for decoded bytes. A limit beyond LLONG_MAX would turn negative in
  // the cast, so it is left to on_body alone.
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
  // Comes before any other outcome, so the caller gets its own exception and not an `aborted`
  // error. libcurl has returned by now, and unwinding frees the handle and the list.
  if (t.exception) std::rethrow_exception(t.exception);
  // Read before the outcome is judged, because send() attaches address and redirect count to
  // failures too. The text belongs to the handle, so it is copied.
  if (const char* effective = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t.response.url = effective;
  if (long count = 0; curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &count) == CURLE_OK)
    t.response.redirects = static_cast<int>(count);
  // Stopped on purpose at a head: that answer is the result.
  if (rc == CURLE_WRITE_ERROR && (t.stopped_at_head || t.redirect_to)) {
    // The hop ended at the redirect's head, before libcurl works out CURLINFO_REDIRECT_URL:
    // the Location is resolved against the address asked with libcurl's own URL parser.
    if (t.redirect_to) *t.redirect_to = resolve_location(request.url, t.response.header("Location").value_or(""));
    t.response.status = t.status;
    return std::move(t.response);
  }
  // Must come before the general case: kind_of() would call this code `aborted`, as if the reader
  // had stopped the transfer.
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.upload_error != 0)
    return error(HttpErrorKind::other, std::string("could not read the upload: ") + std::strerror(t.upload_error),
                 t.head_status);
  if (rc != CURLE_OK) {
    HttpErrorKind kind = t.too_large ? HttpErrorKind::too_large
                         : t.aborted ? HttpErrorKind::aborted
                                     : kind_of(rc);
    // libcurl refuses a too large Content-Length while the head is still arriving.
    if (kind == HttpErrorKind::too_large && !t.head_status && t.status >= 200) t.head_status = t.status;
    // libcurl's error buffer is more specific but may stay empty; the generic text for the code
    // then stands in.
    std::string_view detail = errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc);
    // A count above zero separates a refused redirect from a `request.url` that had an unsupported
    // scheme to begin with.
    long redirects = 0;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0)
      return error(kind, "redirect refused: " + std::string(trim(detail)), t.head_status);
    return error(kind, describe(kind, trim(detail), request.max_body), t.head_status);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);

  // What is left in `pending` is the last line, without its line feed. Only a complete transfer
  // gets here, so a line cut short by a failure is never handed over as if it were whole.
  if (t.on_line && !t.pending.empty() && !t.deliver(t.pending)) {
    if (t.exception) std::rethrow_exception(t.exception);
    return error(HttpErrorKind::aborted, describe(HttpErrorKind::aborted, "", std::nullopt),
                 t.head_status);
  }
  return std::move(t.response);
}

// Two addresses share an origin only when all three parts match; origin_of() brings them into
// comparable form.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port as libcurl reads an absolute address; nullopt when it cannot.
std::optional<Origin> origin_of(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  Origin out;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the address names none, so an https address
  // without a port equals the same one with :443. A missing part makes the whole origin
  // unreadable.
  for (auto [part, into, flags] : {std::tuple{CURLUPART_SCHEME, &out.scheme, 0u},
                                   std::tuple{CURLUPART_HOST, &out.host, 0u},
                                   std::tuple{CURLUPART_PORT, &out.port, unsigned{CURLU_DEFAULT_PORT}}}) {
    char* text = nullptr;
    if (curl_url_get(url.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    *into = text;
    curl_free(text);
  }
  out.host = core::ascii_lower(out.host);
  return out;
}

// The address for an error text: as it stands, without control characters.
std::string printable(std::string_view address) {
  // The cut bounds the error message however long a Location the server sends; bytes from 0x80 up
  // pass unchanged.
  std::string out(address.substr(0, 2000));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// An allow-list: If-None-Match and Range go along to another origin, while Authorization, Cookie
// or a header unknown here stays behind. "If-" with nothing after it does not count.
bool portable(std::string_view name) {
  if (name.size() > 3 && core::ascii_iequals(name.substr(0, 3), "If-")) return true;
  return std::any_of(std::begin(kPortableHeaders), std::end(kPortableHeaders),
                     [&](std::string_view p) { return core::ascii_iequals(p, name); });
}

// Headers that describe a body, gone with it when a redirect turns the request into a GET.
bool describes_body(std::string_view name) {
  for (std::string_view header : {"Content-Type", "Content-Language", "Content-Encoding", "Content-Location"})
    if (core::ascii_iequals(header, name)) return true;
  return false;
}

// One request, with the client's own redirect loop when asked for.
Result<HttpResponse, HttpError> send(const HttpRequest& request, Transfer& t) {
  // The libcurl callbacks see only the Transfer, so the settings they need are copied out of the
  // request.
  t.max_body = request.max_body;
  t.follow_redirects = request.follow_redirects;
  t.own_redirects = request.own_redirects.has_value();
  t.stop_after_head = request.stop_after_head;
  t.upload_fd = request.upload_fd;
  t.upload_size = request.upload_size;
  auto where = [&t](Result<HttpResponse, HttpError> answer, int redirects) {
    if (!answer) {
      answer.error().url = t.response.url;
      answer.error().redirects = redirects;
    }
    return answer;
  };
  if (!request.own_redirects) {
    auto answer = perform(request, t);
    return where(std::move(answer), t.response.redirects);
  }

  using Clock = std::chrono::steady_clock;
  const bool bounded = request.timeout.count() > 0;
  // One deadline for all hops together; each hop gets what is left of it, not a fresh timeout.
  const auto deadline = Clock::now() + request.timeout;
  // A copy that redirect_step() rewrites from hop to hop, so what one redirect removed is missing
  // from the later ones too.
  HttpRequest hop = request;
  for (int count = 0;; ++count) {
    if (bounded) {
      // Rounded up because a timeout of 0 means no limit: 0.4 ms left becomes 1 ms, where
      // truncation would let the hop run for ever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return where(error(HttpErrorKind::timeout, "timed out: after " + std::to_string(count) + " redirects"), count);
      hop.timeout = left;
    }
    t.begin_hop();
    auto answer = perform(hop, t);
    if (!answer) return where(std::move(answer), count);
    // libcurl follows nothing in this mode and so reports 0; the loop's own count is the real one.
    answer->redirects = count;
    if (!t.redirect_to) return answer;
    // Checked only once another redirect has arrived: with a limit of 2, requests go out at counts
    // 0, 1 and 2, and the third fails only if it redirects again. A limit of 0 refuses the first
    // redirect.
    if (count == *request.own_redirects)
      return where(error(HttpErrorKind::other, "too many redirects (more than " + std::to_string(count) + ")"), count);
    auto next = redirect_step(hop, answer->status, *t.redirect_to);
    if (!next) return where(error(HttpErrorKind::other, std::move(next).error()), count);
    hop = std::move(*next);
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (core::ascii_iequals(key, name)) return value;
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
  // All state lives on this stack frame, so calls on different threads share nothing here but the
  // one-time libcurl set-up.
  Transfer t;
  return send(request, t);
}

Result<HttpResponse, HttpError> http_stream_lines(
    const HttpRequest& request, const std::function<bool(std::string_view line)>& on_line) {
  Transfer t;
  // The Transfer borrows the callback; that holds because send() blocks until the transfer is
  // over.
  t.on_line = &on_line;
  return send(request, t);
}

Result<HttpResponse, HttpError> http_stream(const HttpRequest& request,
                                            const std::function<bool(long, std::string_view)>& on_chunk) {
  Transfer t;
  t.on_chunk = &on_chunk;
  return send(request, t);
}

// Built on http_stream rather than on the simpler overload, because the choice between lines and
// gathering needs the status that comes with each chunk. Splitting and the final piece are
// therefore handled here again.
Result<HttpResponse, HttpError> http_stream_lines(const HttpRequest& request,
                                                  const std::function<bool(std::string_view line)>& on_line,
                                                  const LineStreamOptions& options) {
  const std::size_t max_line = options.max_line.value_or(SIZE_MAX);
  std::optional<bool> gather;  // decided at the first piece of the final answer
  // Remembers its answer so that `on_head` runs once, however many chunks arrive. Without an
  // `on_head` the body goes out as lines.
  auto decide = [&](long status) {
    if (!gather) gather = options.on_head && options.on_head(status) == StreamBody::gather;
    return *gather;
  };
  auto hand = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  };
  std::string gathered, pending;
  bool line_too_long = false;
  auto reply = http_stream(request, [&](long status, std::string_view chunk) {
    if (decide(status)) {
      gathered.append(chunk);
      return true;
    }
    pending.append(chunk);
    std::string_view rest = pending;
    for (auto end = rest.find('\n'); end != std::string_view::npos && end <= max_line; end = rest.find('\n')) {
      if (!hand(rest.substr(0, end))) return false;
      rest.remove_prefix(end + 1);
    }
    // With no line feed, find() gives npos and the min picks the size, so an unfinished line is
    // measured as well. With `max_line` 5, "abcde\n" passes, while "abcdef" stops the transfer
    // without waiting for its line feed. A trailing "\r" counts towards the length.
    if (std::min(rest.find('\n'), rest.size()) > max_line) {
      line_too_long = true;
      return false;
    }
    pending.erase(0, pending.size() - rest.size());
    return true;
  });
  if (!reply) {
    // Returning false from the chunk callback looks like a reader's stop, kind `aborted`; the flag
    // turns it into the real reason and keeps status and address.
    if (line_too_long) {
      reply.error().kind = HttpErrorKind::too_large;
      reply.error().message = "a line longer than " + std::to_string(max_line) + " bytes";
    }
    return reply;
  }
  // For an answer without a body no chunk came, so this is where `on_head` gets its one call.
  if (decide(reply->status)) {
    reply->body = std::move(gathered);
  } else if (!pending.empty() && !hand(pending)) {
    // The transfer itself has already succeeded, so this error is put together by hand from the
    // reply.
    HttpError stopped{HttpErrorKind::aborted, "transfer stopped by the reader", reply->status, reply->url,
                      reply->redirects};
    return std::unexpected(std::move(stopped));
  }
  return reply;
}

std::string library_user_agent() { return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version; }

// Both is_final_head() and redirect_step() rely on this set: the first stops a hop for these
// statuses, the second refuses all others. 300 and 304 are left out and come back as ordinary
// answers.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HttpRequest> redirect_step(const HttpRequest& current, long status, std::string_view next) {
  if (!is_redirect_status(status)) return fail("status " + std::to_string(status) + " is no redirect");
  const auto to = origin_of(next);
  if (!to) return fail("redirect refused: the address " + printable(next) + " cannot be read");
  if (to->scheme != "https") return fail("redirect refused: " + printable(next) + " is not https");
  HttpRequest out = current;
  out.url = std::string(next);
  // A POST answered with 303 goes on as a GET without body and without the headers describing it;
  // HEAD stays HEAD. Setting `upload_fd` to -1 is what makes perform() treat the next hop as
  // having no upload.
  if (status != 307 && status != 308 && current.method != "HEAD") {
    out.method = "GET";
    out.body.clear();
    out.upload_fd = -1;
    out.upload_size = 0;
    std::erase_if(out.headers, [](const auto& h) { return describes_body(h.first); });
  }
  // A different port alone makes another origin. If `current.url` cannot be read, its origin is
  // nullopt and differs from `to`, so the headers are filtered then as well. Later hops start from
  // this result, so a dropped header does not return even if the chain leads back to the first
  // origin.
  if (origin_of(current.url) != to) std::erase_if(out.headers, [](const auto& h) { return !portable(h.first); });
  return out;
}

}  // namespace core
