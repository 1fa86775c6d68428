/*
 * Turns each call into one HTTP request, refusing an address that is not https before anything
 * else happens. The four calls start from the same base request and then set their own method,
 * limits and way of handling the body. A fetch takes any status as a result, a download takes 400
 * and above as a failure and publishes its file last, an upload reads from an open descriptor, and
 * the status probe turns every failure into 0. No state is kept between calls.
 */
#include "os/net.h"

#include <algorithm>
#include <utility>

#include "core/http.h"
#include "core/text.h"
#include "os/folders.h"

namespace os {
namespace {

bool https(const std::string& url) { return url.starts_with("https://"); }

core::HttpRequest request_to(const NetSettings& settings, const std::string& url, std::chrono::milliseconds timeout) {
  core::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.own_redirects = settings.max_redirects;
  request.gzip = true;
  request.user_agent = core::library_user_agent();
  request.only_given_headers = true;
  request.ca_file = settings.ca_file;
  return request;
}

// Pairs in order; a repeated name replaces the earlier value where it stood, x- names repeat.
core::Result<std::vector<std::pair<std::string, std::string>>> merged(const std::vector<Header>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    // Compared without regard to case, so "content-length" is refused too; the error keeps the
    // caller's spelling.
    for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
      if (core::ascii_iequals(name, own)) return core::fail("header not allowed: " + name);
    // The length test comes first so that a name of one character or none is not indexed past its
    // end.
    const bool repeats = name.size() >= 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
    // The later spelling is taken over with the value: "Authorization: one", then "authorization:
    // two", leaves one "authorization: two" in the first one's place.
    auto earlier = std::find_if(out.begin(), out.end(), [&](const auto& h) { return core::ascii_iequals(h.first, name); });
    if (!repeats && earlier != out.end())
      *earlier = {name, value};
    else
      out.emplace_back(name, value);
  }
  return out;
}

std::string status_text(const std::string& first, const std::string& answering, long status, int redirects) {
  std::string text = answering + ": status code " + std::to_string(status);
  if (redirects > 0) text += " (redirected from " + first + ")";
  return text;
}

}  // namespace

core::OrderedJson to_json(const NetOut& out) {
  core::OrderedJson json = core::OrderedJson::object();
  json["status"] = out.status;
  json["body"] = out.body;
  return json;
}

core::Result<NetOut> net_fetch(const NetSettings& settings, const std::string& method, const std::string& url,
                               const std::vector<Header>& headers, const std::optional<std::string>& body) {
  if (!https(url)) return core::fail(kHttpsOnly);
  core::HttpRequest request = request_to(settings, url, settings.fetch_timeout);
  request.method = core::to_upper(method);
  // A refused header returns here, before anything is sent.
  request.headers = TRY(merged(headers));
  if (body) request.body = *body;
  request.max_body = settings.fetch_body_limit;
  auto answer = core::http_send(request);
  if (answer) return NetOut{static_cast<std::uint16_t>(answer->status), core::decode_lossy(answer->body)};
  // The head arrived, the body did not arrive whole (too long, cut off, too late).
  if (answer.error().head_status) return NetOut{static_cast<std::uint16_t>(*answer.error().head_status), ""};
  return core::fail(std::move(answer).error().message);
}

core::Result<SavedFile> net_download(const NetSettings& settings, const std::string& url, const std::string& name,
                                     const core::Clock& clock) {
  if (!https(url)) return core::fail(kHttpsOnly);
  // Made before the request, so a failure to create the file ends the call without any traffic.
  NewFile file = TRY(NewFile::create());
  core::HttpRequest request = request_to(settings, url, settings.download_timeout);
  request.max_body = settings.download_limit;
  // Kept outside the callback, which can only say stop or go on and has no way to return the
  // reason.
  std::optional<std::string> write_error;
  auto answer = core::http_stream(request, [&](long status, std::string_view chunk) {
    if (status >= 400) return true;  // the error's own body is not the file
    auto written = file.write(chunk);
    if (!written) write_error = written.error();
    return written.has_value();
  });
  // Tested before the answer: a failed write stops the transfer, and the transfer's own error
  // would hide the cause.
  if (write_error) return core::fail(*write_error);
  if (!answer) {
    const auto& error = answer.error();
    // An error status counts even when its body was cut off, so the caller gets the status and not
    // the broken transfer.
    if (error.head_status && *error.head_status >= 400)
      return core::fail(status_text(url, error.url, *error.head_status, error.redirects));
    if (error.kind == core::HttpErrorKind::too_large) return core::fail(kTooLargeToSave);
    return core::fail(error.message);
  }
  if (answer->status >= 400) return core::fail(status_text(url, answer->url, answer->status, answer->redirects));
  std::string cleaned = safe_name(name);
  // Reached only after a complete body with a status below 400; the earlier returns drop the file
  // unpublished.
  const auto written = TRY(file.publish(cleaned, clock));
  return SavedFile{core::decode_lossy(written.native()), std::move(cleaned), file.size()};
}

core::Result<std::uint16_t> net_put_file(const NetSettings& settings, const std::string& url, const std::string& path,
                                         const std::string& mime) {
  if (!https(url)) return core::fail(kHttpsOnly);
  // Must live until http_send returns, because the request holds only the bare descriptor number.
  const RootedFile file = TRY(open_in_roots(path));
  core::HttpRequest request = request_to(settings, url, settings.upload_timeout);
  request.method = "PUT";
  request.headers = {{"Content-Type", mime}, {"x-upsert", "true"}};
  request.upload_fd = file.fd.get();
  request.upload_size = file.size;
  request.stop_after_head = true;
  auto answer = core::http_send(request);
  if (!answer) return core::fail(std::move(answer).error().message);
  return static_cast<std::uint16_t>(answer->status);
}

std::uint16_t os_http_status(const NetSettings& settings, const std::string& url) {
  if (!https(url)) return 0;
  core::HttpRequest request = request_to(settings, url, settings.status_timeout);
  request.stop_after_head = true;
  auto answer = core::http_send(request);
  return answer ? static_cast<std::uint16_t>(answer->status) : 0;
}

}  // namespace os
