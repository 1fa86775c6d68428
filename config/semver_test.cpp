/*
 * Checks SemVer through its public interface: parsing and printing, refusal of malformed text, and
 * the ordering. The helper v() turns literals into versions for the field and ordering tests,
 * while the refusal test calls SemVer::parse itself because it expects errors.
 */
#include "config/semver.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// A failed parse is reported with its text and error, then replaced by 0.0.0, so the calling test
// runs on instead of reading a missing value.
SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesEveryField) {
  const SemVer s = v("1.20.300-rc.1.x-y+build.007");
  EXPECT_EQ(s.major, 1u);
  EXPECT_EQ(s.minor, 20u);
  EXPECT_EQ(s.patch, 300u);
  EXPECT_EQ(s.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(s.build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(s.to_string(), "1.20.300-rc.1.x-y+build.007");
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
}

TEST(SemVer, RefusesMalformedText) {
  // Some entries fail in a less obvious place: "1.2.-3" is cut at the hyphen and leaves an empty
  // patch number, and "1.2.3-+x" has an empty pre-release once the build part is gone.
  for (std::string_view bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
        "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3+a..b", "1.2.-3",
        "1.2.3-+x", "a.b.c", "18446744073709551616.0.0", "1.2.3+ü"}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << '"' << bad << '"';
  }
  // Leading zeros are allowed in build metadata and in alphanumeric pre-release parts.
  EXPECT_TRUE(SemVer::parse("1.2.3-0a.0+007").has_value());
}

TEST(SemVer, PrecedenceFollowsSemverOrg) {
  // Each is lower than the next: the chain from semver.org plus the numeric cases.
  const char* chain[] = {"0.1.9",        "0.1.36",       "0.1.37",      "0.1.38",
                         "0.2.0",        "1.0.0-0",      "1.0.0-2",     "1.0.0-10",
                         "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",        "1.0.1",        "1.1.0",       "2.0.0",
                         "10.0.0"};
  // Only neighbours are compared, so a new entry must go at its exact place in the order.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v(chain[i + 1]), v(chain[i])) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0-rc.1+x"), v("1.0.0-rc.1"));
  EXPECT_NE(v("1.0.0-rc.1"), v("1.0.0"));
}

}  // namespace
}  // namespace config
