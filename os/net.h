#pragma once
// The network helpers the front end sends its own relay and site requests through: one
// request (net_fetch), a download into the files folder (net_download), an upload of a file
// the front end may read (net_put_file) and the status of an address (os_http_status). Only
// https addresses; every call builds its own client, follows at most five redirects, to https
// only, within one deadline, and sends no header of its own but the library's user agent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "os/user_files.h"

namespace os {

inline constexpr const char* kHttpsOnly = "https only";

struct NetSettings {
  std::chrono::milliseconds fetch_timeout{25'000};  // each the whole exchange, redirects included
  std::chrono::milliseconds download_timeout{120'000};
  std::chrono::milliseconds upload_timeout{120'000};
  std::chrono::milliseconds status_timeout{12'000};
  std::size_t fetch_body_limit = 10'485'760;  // decoded bytes, inclusive
  std::size_t download_limit = kSaveLimit;
  int max_redirects = 5;
  // A PEM file of the only CAs to trust, instead of the system's.
  std::optional<std::string> ca_file;
};

struct NetOut {
  std::uint16_t status = 0;
  std::string body;  // lossy UTF-8; empty when the body did not arrive whole
};
core::OrderedJson to_json(const NetOut& out);

struct Header {
  std::string name, value;
};

// Any status is a result; only a failure before the answer's head fails, with the client's
// description. A later header of the same name replaces an earlier one, except x- names.
// Host, Content-Length, Transfer-Encoding and Connection are the client's own: refused.
core::Result<NetOut> net_fetch(const NetSettings& settings, const std::string& method, const std::string& url,
                               const std::vector<Header>& headers, const std::optional<std::string>& body);

// Saved as os_file_save saves. An error status fails with "<address>: status code N" (and
// " (redirected from <first>)"); a body over the limit with kTooLargeToSave; nothing is
// left behind by a failure.
core::Result<SavedFile> net_download(const NetSettings& settings, const std::string& url, const std::string& name,
                                     const core::Clock& clock = core::system_clock());

// PUTs the file, streamed from the descriptor that passed the read-root test, with
// Content-Type `mime` and x-upsert: true; the answer's status, its body unread.
core::Result<std::uint16_t> net_put_file(const NetSettings& settings, const std::string& url, const std::string& path,
                                         const std::string& mime);

// The status of a GET, its body unread; 0 for an address that is not https and for any failure.
std::uint16_t os_http_status(const NetSettings& settings, const std::string& url);

}  // namespace os
