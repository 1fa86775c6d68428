#pragma once
// The release description the update server publishes, and the rule that ties a signature to
// the version it was signed for.
//
// The description is a JSON object: "version" (or "name"), optional "notes" and "pub_date",
// and either "platforms" (entries keyed by platform, each with "url" and "signature") or
// "url" and "signature" at the top level. "signature" is base64 of the minisign signature
// file's text (as `base64 -w0 FILE.minisig` writes it); the raw text is not accepted.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/semver.h"
#include "core/json.h"
#include "core/result.h"

namespace updater {

struct Release {
  std::string version_text;  // as published
  config::SemVer version;    // leading "v" characters dropped
  std::string notes;         // empty when absent
  std::string date;          // "pub_date" as published; empty when absent
  std::string url;           // the artefact, HTTPS
  std::string signature;     // the minisign signature file's text, decoded from base64
};

// This build's platform keys, in lookup order: "<os>-<arch>-app", then "<os>-<arch>"
// (on this Linux build "linux-x86_64-app", "linux-x86_64").
std::vector<std::string> platform_keys();

core::Result<Release> parse_release(const core::Json& description, std::span<const std::string> platform_keys);

// "requireSignedVersion": the trusted comment's tab-separated item starting with "version:"
// must name `offered`, both without leading "v" characters, compared as semantic versions
// when both parse, else as texts.
core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered);

inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

}  // namespace updater
