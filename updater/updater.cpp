/*
 * Finds a newer release, stages its verified file beside the running program and later renames it
 * into place. check() yields the release that download_and_stage() takes; that function writes the
 * staged file after the signature has passed, and install_staged() finds it again through the name
 * from staged_path(). PendingInstall hands an executable path from one thread to another under a
 * lock.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/files.h"
#include "core/http.h"
#include "core/json.h"

namespace updater {
namespace {

bool is_https(std::string_view url) { return url.starts_with("https://"); }

// Shared by the description and the artefact, so both get the HTTPS test, a time limit and a size
// limit; `what` names the item in messages.
core::Result<std::string> fetch(const Options& options, const std::string& url, std::chrono::milliseconds timeout,
                                std::size_t max_body, std::string_view what) {
  if (!is_https(url)) return core::fail(fmt::format("the {} address {} is not an HTTPS URL", what, url));
  core::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.max_body = max_body;
  request.ca_file = options.ca_file;
  auto response = core::http_send(request);
  if (!response) {
    if (response.error().kind == core::HttpErrorKind::too_large)
      return core::fail(fmt::format("the {} at {} is larger than {} bytes", what, url, max_body));
    return core::fail(fmt::format("could not fetch the {} from {}: {}", what, url, response.error().message));
  }
  // Another success status, such as 204, is refused too, so the body is taken from a plain 200
  // answer.
  if (response->status != 200)
    return core::fail(fmt::format("the {} request to {} answered HTTP status {}", what, url, response->status));
  return std::move(response->body);
}

core::Result<Release> fetch_release(const Options& options, const std::string& endpoint) {
  std::string body = TRY(fetch(options, endpoint, options.check_timeout, options.max_description, "release description"));
  auto json = core::parse_strict(body);
  if (!json) return core::fail(fmt::format("the updater response from {} is not JSON: {}", endpoint, json.error()));
  return parse_release(*json, options.platform_keys);
}

}  // namespace

core::Result<std::optional<Release>> check(const Options& options) {
  if (options.endpoints.empty()) return core::fail("no update endpoint is configured");
  std::string last_error;
  // The first endpoint with a readable description decides, even if it offers nothing newer. A
  // failure moves on to the next one, and the last error is reported when none succeeds.
  for (const std::string& endpoint : options.endpoints) {
    auto release = fetch_release(options, endpoint);
    if (!release) {
      last_error = std::move(release.error());
      continue;
    }
    if (release->version > options.current_version) return std::optional<Release>(std::move(*release));
    // A success that holds no release means up to date, which callers must tell apart from a
    // failure.
    return std::optional<Release>();
  }
  return core::fail(std::move(last_error));
}

core::Result<std::filesystem::path> download_and_stage(const Options& options, const Release& release) {
  // Tested here again because a caller can pass any Release; an equal or older version is refused
  // before anything is fetched.
  if (!(release.version > options.current_version))
    return core::fail(fmt::format("version {} is not newer than the running version {}", release.version_text,
                                  options.current_version.to_string()));
  if (options.executable.empty()) return core::fail("the program's own file is not known, so it cannot be updated");
  // Read the signature first: a malformed one needs no download.
  Signature signature = TRY(parse_signature(release.signature));
  std::string artefact = TRY(fetch(options, release.url, options.download_timeout, options.max_artefact, "update"));
  auto trusted = verify(options.public_key, signature, artefact);
  if (!trusted) return core::fail(fmt::format("the update was refused: {}", trusted.error()));
  // Ties the signed bytes to the offered number: an artefact signed for 1.0.0 but published as
  // 2.0.0 passes verify() and fails here.
  if (options.require_signed_version) TRY(check_signed_version(*trusted, release.version_text));

  std::filesystem::path staged = staged_path(options.executable);
  // The file needs its execute permission now, since the later rename does not change the mode.
  TRY(core::replace_file(staged, artefact, {.sync = true, .mode = 0755}));
  return staged;
}

std::filesystem::path staged_path(const std::filesystem::path& executable) {
  std::filesystem::path staged = executable;
  // += extends the file name without a separator, so "/opt/tool" gives "/opt/tool.update". Staying
  // in the same folder matters because rename cannot cross file systems.
  staged += ".update";
  return staged;
}

core::Result<bool> install_staged(const std::filesystem::path& executable) {
  std::filesystem::path staged = staged_path(executable);
  // The rename replaces the program in one step, so its path does not name a half-written file in
  // between.
  if (std::rename(staged.c_str(), executable.c_str()) == 0) return true;
  // Saved at once, because later calls may overwrite errno. ENOENT is read as nothing staged,
  // which is a normal outcome and not a failure.
  int error = errno;
  if (error == ENOENT) return false;
  return core::fail(fmt::format("could not install the update {} over {}: {}", staged.string(), executable.string(),
                                std::strerror(error)));
}

void PendingInstall::set(std::filesystem::path executable) {
  std::lock_guard lock(mutex_);
  executable_ = std::move(executable);
}

std::optional<std::filesystem::path> PendingInstall::take() {
  std::lock_guard lock(mutex_);
  // Reading and emptying happen under one lock, so a path that was set is handed out once; further
  // calls get nullopt until set() runs again.
  return std::exchange(executable_, std::nullopt);
}

}  // namespace updater
