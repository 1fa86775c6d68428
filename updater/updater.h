#pragma once
// Checking for, downloading and staging a signed release.
//
// Only a verified artefact is written: it is staged as "<executable>.update" (mode 0755,
// written beside and renamed), and install_staged() renames it over the executable when the
// program restarts. A refused or interrupted download leaves the executable and any earlier
// staged file as they were.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/semver.h"
#include "core/result.h"
#include "updater/minisign.h"
#include "updater/release.h"

namespace updater {

struct Options {
  std::vector<std::string> endpoints;  // release description URLs, HTTPS, tried in order
  PublicKey public_key;
  bool require_signed_version = true;
  config::SemVer current_version;
  std::filesystem::path executable;         // the file an update replaces
  std::optional<std::string> ca_file;       // PEM of the only CAs to trust; the system's when unset
  std::vector<std::string> platform_keys = updater::platform_keys();
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
  std::size_t max_description = std::size_t{1} << 20;
  std::size_t max_artefact = std::size_t{512} << 20;
};

// The release of the first endpoint that answers with a valid description, when its version
// is greater than the running one; nullopt when it is not. Fails when no endpoint answers
// with a valid description (the error is the last endpoint's).
core::Result<std::optional<Release>> check(const Options& options);

// Downloads the release's artefact, verifies its signature against the public key and, with
// require_signed_version, the signed version; then stages it. Answers the staged path.
core::Result<std::filesystem::path> download_and_stage(const Options& options, const Release& release);

// "<executable>.update"
std::filesystem::path staged_path(const std::filesystem::path& executable);

// Renames the staged file over the executable; false when nothing is staged.
core::Result<bool> install_staged(const std::filesystem::path& executable);

// What this run has staged, kept in the shell's state so a restart puts it in place. Only a
// file staged by this run is installed: a leftover from an earlier run was not checked now.
class PendingInstall {
 public:
  void set(std::filesystem::path executable);
  std::optional<std::filesystem::path> take();

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace updater
