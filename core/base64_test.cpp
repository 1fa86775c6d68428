/*
 * Pins down both Base64 forms: the known vectors, round trips over many lengths, and the exact
 * reason for each refusal. The refusal tables match a part of the error text, so rewording a
 * message or changing the order of the decoder's checks shows up here.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "core/random.h"

namespace core {
namespace {

// RFC 4648 section 10.
const std::pair<std::string_view, std::string_view> kVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto& [bytes, text] : kVectors) {
    EXPECT_EQ(base64_encode(bytes), text) << bytes;
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 7 move the prefix length through all remainders modulo 3, and the extra n % 5 bytes
  // vary the ending, so whole groups and both padded endings occur.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    std::string bytes = all.substr(0, n) + random_bytes(n % 5);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, DecodeRefusals) {
  struct Case {
    // A string_view with an explicit length can hold a NUL byte, which a plain C string would end
    // at.
    std::string_view text;
    std::string_view error_part;
  };
  // The padding cases follow from the decoder setting aside at most two trailing '=': "Z==="
  // leaves "Z=" as data and fails at offset 1, "====" leaves "==" and fails at offset 0. In
  // "Zh==", 'h' is 33, binary 100001, and its low four bits belong to no byte, so the 1 among them
  // is refused; 'g' is 32 and leaves them zero.
  const Case cases[] = {
      {"Zg", "not a multiple of 4"},           // padding is required
      {"Zg=", "not a multiple of 4"},
      {"Zm9vY", "not a multiple of 4"},
      {"Zm9v\n", "byte 0x0a at offset 4"},     // line break, reported before the length
      {"Zm9vYmFy\nZm9v", "byte 0x0a at offset 8"},
      {"Zm9\n", "byte 0x0a at offset 3"},      // line break
      {"Zm 9", "byte 0x20 at offset 2"},       // white space
      {"Zm9v\r\nYg==", "byte 0x0d at offset 4"},
      {"Zm\t=", "byte 0x09 at offset 2"},
      {"-_8=", "'-' at offset 0"},             // URL-safe alphabet is not standard base64
      {"Zm9*", "'*' at offset 3"},
      {std::string_view("Zm\0v", 4), "byte 0x00 at offset 2"},
      {"\xc3\xa9==", "byte 0xc3 at offset 0"},
      {"Zg=a", "padding '=' at offset 2 is not at the end"},
      {"Z===", "padding '=' at offset 1 is not at the end"},
      {"====", "padding '=' at offset 0 is not at the end"},
      {"Zg==Zg==", "padding '=' at offset 2 is not at the end"},
      {"Zh==", "non-zero padding bits"},       // canonical form is "Zg=="
      {"Zm9=", "non-zero padding bits"},       // canonical form is "Zm8="
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    // Must stop the test on success, because error() may be read only when the result holds an
    // error.
    ASSERT_FALSE(decoded) << "accepted " << c.text;
    EXPECT_NE(decoded.error().find(c.error_part), std::string::npos)
        << c.text << " gave: " << decoded.error();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(decoded.error().rfind("invalid base64: ", 0), 0u) << decoded.error();
  }
}

TEST(Base64, UrlUsesUrlAlphabetWithoutPadding) {
  // 0xfb 0xff encodes to "+/8=" in the standard alphabet.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  // The bits 111110 111111 1111 give the values 62, 63 and, filled up with two zero bits, 60. Only
  // 62 and 63 differ between the alphabets.
  EXPECT_EQ(base64url_unpadded("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xef\xbe"), "++++");
  EXPECT_EQ(base64url_unpadded("\xfb\xef\xbe"), "----");
  EXPECT_EQ(base64_encode("\xff\xff\xff"), "////");
  EXPECT_EQ(base64url_unpadded("\xff\xff\xff"), "____");
  EXPECT_EQ(base64url_unpadded(""), "");
  EXPECT_EQ(base64url_unpadded("f"), "Zg");
  EXPECT_EQ(base64url_unpadded("fo"), "Zm8");
  EXPECT_EQ(base64url_unpadded("foo"), "Zm9v");
  EXPECT_EQ(base64url_unpadded("foobar"), "Zm9vYmFy");
}

TEST(Base64, UrlDecodeIsTheExactInverse) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    auto bytes = all.substr(0, n);
    // Comparing the result directly with the bytes also fails when decoding returned an error, so
    // no separate check is needed.
    EXPECT_EQ(base64url_decode(base64url_unpadded(bytes)), bytes) << n;
  }
  struct Refusal {
    const char* text;
    const char* error_part;
  };
  // "Zm9vY" has five characters, and the fifth carries just 6 bits, too few for a byte. In "Zm9"
  // the '9' is 61, binary 111101, whose last two bits are left over and not zero.
  const Refusal cases[] = {
      {"Zm8=", "'=' at offset 3"},   // padding is not part of the form
      {"+/8", "'+' at offset 0"},    // the standard alphabet
      {"Zm 8", "byte 0x20"},
      {"Zm9vY", "lone character"},
      {"Zm9", "non-zero padding bits"},  // canonical form is "Zm8"
  };
  for (const auto& c : cases) {
    auto decoded = base64url_decode(c.text);
    ASSERT_FALSE(decoded) << "accepted " << c.text;
    EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << c.text << " gave: " << decoded.error();
  }
}

}  // namespace
}  // namespace core
