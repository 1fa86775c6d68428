#include "core/random.h"

#include <gtest/gtest.h>

#include <set>

namespace core {
namespace {

TEST(Random, HexLower) {
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(hex_lower("AZ"), "415a");
}

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1).size(), 1u);
  EXPECT_EQ(random_bytes(100000).size(), 100000u);
  // 32 random bytes repeating, or being all zero, would mean a broken source.
  std::string a = random_bytes(32), b = random_bytes(32);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));

  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_u64());
  EXPECT_EQ(seen.size(), 100u);

  std::byte buf[16]{};
  random_fill(buf);
  random_fill(std::span<std::byte>());  // nothing to do
  EXPECT_NE(std::string(reinterpret_cast<const char*>(buf), sizeof buf), std::string(16, '\0'));
}

}  // namespace
}  // namespace core
