#pragma once
// Semantic versions as semver.org 2.0.0 defines them: MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and optional build metadata after "+". Comparison is the precedence
// order: build metadata is ignored, so 1.0.0+a and 1.0.0+b compare equal.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;        // build metadata identifiers, in order

  // The whole text must be one version: no leading "v", no surrounding blanks, no leading
  // zeros in numbers or numeric pre-release identifiers, no empty identifiers.
  static core::Result<SemVer> parse(std::string_view text);

  std::string to_string() const;

  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return (a <=> b) == std::weak_ordering::equivalent;
  }
};

}  // namespace config
