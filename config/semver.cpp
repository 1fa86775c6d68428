/*
 * Turns version text into a SemVer, prints it back and ranks two versions. SemVer::parse first
 * cuts off the build part and then the pre-release, and hands the pieces to parse_number and
 * parse_identifiers, which refuse malformed ones. The ordering leans on that check:
 * compare_identifier takes digit strings to have no leading zeros, which holds for parsed
 * pre-releases but is not enforced on fields filled in by hand.
 */
#include "config/semver.h"

#include <algorithm>
#include <fmt/format.h>

namespace config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Also true for empty text, so parse_number and parse_identifiers rule out emptiness themselves.
bool is_numeric(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

core::Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (text.empty() || !is_numeric(text)) {
    return core::fail(fmt::format("invalid {} version number \"{}\"", what, text));
  }
  if (text.size() > 1 && text.front() == '0') {
    return core::fail(fmt::format("{} version number \"{}\" has a leading zero", what, text));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes, reaching
    // exactly UINT64_MAX; digit 6 lowers the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return core::fail(fmt::format("{} version number \"{}\" is too large", what, text));
    }
    value = value * 10 + digit;
  }
  return value;
}

core::Result<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                         bool numeric_rules,
                                                         std::string_view what) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return core::fail(fmt::format("empty {} identifier", what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return core::fail(fmt::format("invalid {} identifier \"{}\"", what, id));
    }
    // Only all-digit identifiers of two or more characters are caught: "01" fails, while "0" and
    // "0a" pass. Build metadata comes with numeric_rules false, so "007" is kept as written.
    if (numeric_rules && id.size() > 1 && id.front() == '0' && is_numeric(id)) {
      return core::fail(fmt::format("{} identifier \"{}\" has a leading zero", what, id));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    // After a trailing dot, start equals text.size(); substr then yields an empty identifier,
    // which the next round refuses.
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers have no leading zeros, so a longer one is the larger number.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_numeric(a);
  const bool b_num = is_numeric(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one, so 1.0.0-10 comes before 1.0.0-alpha.
  if (a_num != b_num) return a_num ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

core::Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build_text;
  bool has_build = false;
  // The plus sign must be cut first: build metadata may hold hyphens, and in "1.0.0+a-b" a search
  // for '-' would otherwise find a false pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre_text;
  bool has_pre = false;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    // The flag tells "1.2.3-" from "1.2.3": both leave pre_text empty, but only the first must be
    // refused. has_build does the same for '+'.
    has_pre = true;
  }

  SemVer v;
  const auto first_dot = rest.find('.');
  const auto second_dot =
      first_dot == std::string_view::npos ? first_dot : rest.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) {
    return core::fail(fmt::format("\"{}\" is not a MAJOR.MINOR.PATCH version", text));
  }
  v.major = TRY(parse_number(rest.substr(0, first_dot), "major"));
  v.minor = TRY(parse_number(rest.substr(first_dot + 1, second_dot - first_dot - 1), "minor"));
  v.patch = TRY(parse_number(rest.substr(second_dot + 1), "patch"));
  if (has_pre) v.pre_release = TRY(parse_identifiers(pre_text, true, "pre-release"));
  if (has_build) v.build = TRY(parse_identifiers(build_text, false, "build metadata"));
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre_release[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same version.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Compares two bools, and true is the greater: the side without a pre-release wins, and two
    // releases are equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: alpha.1 ranks above alpha.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace config
