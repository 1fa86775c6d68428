/*
 * Exercises the strict readers, the compact and pretty writers and the helpers around them, mostly
 * by parsing a literal and comparing the text written back. The free-form and the ordered reader
 * are fed the same inputs, so their differences in member order and their shared refusals show
 * side by side. No state passes from one test to another.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Json, FreeFormSortsKeysRecordsKeepDeclaredOrder) {
  auto free_form = parse_strict(R"({"b":1,"a":{"z":true,"B":null},"_":2})");
  ASSERT_TRUE(free_form) << free_form.error();
  // Byte order puts "_" (0x5F) before "a" (0x61), and in the inner object "B" (0x42) before "z".
  EXPECT_EQ(dump_compact(*free_form), R"({"_":2,"a":{"B":null,"z":true},"b":1})");

  auto record = parse_strict_ordered(R"({"b":1,"a":{"z":true,"B":null},"_":2})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(dump_compact(*record), R"({"b":1,"a":{"z":true,"B":null},"_":2})");
}

TEST(Json, PrettyFormUsesTwoSpacesAndNoFinalLineFeed) {
  OrderedJson record = {{"completed", true}, {"state", {{"list", {1, 2}}, {"empty", Json::object()}}}};
  EXPECT_EQ(dump_pretty(record),
            "{\n  \"completed\": true,\n  \"state\": {\n    \"list\": [\n      1,\n      2\n    ],\n"
            "    \"empty\": {}\n  }\n}");
}

TEST(Json, WritingInvalidUtf8NeverThrows) {
  // The stray 0xff and the cut-off sequence e2 82 each become one U+FFFD, the bytes EF BF BD. The
  // literal is split before "b" because "b" is a hex digit and would extend the escape.
  Json value = {{"k", std::string("a\xff" "b\xe2\x82")}};
  std::string out;
  ASSERT_NO_THROW(out = dump_compact(value));
  EXPECT_EQ(out, "{\"k\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
  ASSERT_NO_THROW(dump_pretty(OrderedJson(std::string("\xc0"))));
  // Appended to a text, the same bytes.
  std::string appended = "x:";
  append_compact(appended, to_ordered(value));
  EXPECT_EQ(appended, "x:" + out);
}

TEST(Json, StrictReaderKeepsNumbersAndStrings) {
  // The first number is 2^64-1, which fits only an unsigned 64-bit integer. The last two escapes
  // are a surrogate pair that must join into one four-byte character.
  auto v = parse_strict(R"([18446744073709551615, -9223372036854775808, 1.5, "\u00e9\ud83d\ude00", 0])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[0].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ((*v)[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_DOUBLE_EQ((*v)[2].get<double>(), 1.5);
  EXPECT_EQ((*v)[3].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Json, StrictReaderRefusals) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // 1e400 is beyond the range of a double, and ed a0 80 would encode a lone surrogate, which UTF-8
  // forbids. The explicit lengths keep the text after an embedded NUL: 7 + 1 + 7 = 15 bytes.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"x":{"a":1,"b":{"c":[{"d":1,"d":1}]}}})", "duplicate key \"d\""},
      {R"({"a":1} {"b":2})", "invalid JSON"},
      {"", "invalid JSON"},
      {"  ", "invalid JSON"},
      {"{\"a\":\"\xff\"}", "invalid JSON"},
      {"\"\xed\xa0\x80\"", "invalid JSON"},
      {"[1,]", "invalid JSON"},
      {"1e400", "invalid JSON"},
      {"{\"a\":1", "invalid JSON"},
      // The reader would stop at the NUL and leave the rest unread.
      {std::string("{\"a\":1}\0{\"b\":2}", 15), "NUL byte at offset 7"},
      {std::string("{\"a\":5\0}", 8), "NUL byte"},
  };
  for (const auto& c : cases) {
    auto ordered = parse_strict_ordered(c.text);
    auto free_form = parse_strict(c.text);
    ASSERT_FALSE(ordered) << c.text;
    ASSERT_FALSE(free_form) << c.text;
    EXPECT_NE(ordered.error().find(c.error_part), std::string::npos) << c.text << ": " << ordered.error();
    EXPECT_EQ(ordered.error(), free_form.error());
  }
}

TEST(Json, SameKeyInSiblingObjectsIsFine) {
  // Duplicates count per object: "a" occurs in three siblings and again beside a nested "a", yet
  // no single object holds it twice.
  auto v = parse_strict_ordered(R"([{"a":1},{"a":2},{"b":{"a":3},"a":4}])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)[2]["a"], 4);
}

TEST(Json, DepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth)));
  auto too_deep = parse_strict(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("nested deeper"), std::string::npos);
  // A text read from inside a document: its containers count towards the same limit.
  EXPECT_TRUE(parse_strict_nested(nested(kMaxJsonDepth - 3), 3));
  // 510 containers inside 3 make 513, one over the limit of 512; the line above, with 509, lands
  // exactly on it.
  EXPECT_FALSE(parse_strict_nested(nested(kMaxJsonDepth - 2), 3));
  EXPECT_FALSE(parse_strict_nested("1", kMaxJsonDepth));
}

TEST(Json, ToOrderedKeepsValueAndSortedOrder) {
  auto v = parse_strict(R"({"b":[1,-2,3.5,"x",null,{"d":true,"c":18446744073709551615}],"a":{}})");
  ASSERT_TRUE(v);
  OrderedJson ordered = to_ordered(*v);
  EXPECT_EQ(dump_compact(ordered), dump_compact(*v));
  // Passing through a signed integer or a double would lose this value's kind.
  EXPECT_TRUE(ordered["b"][5]["c"].is_number_unsigned());
}

TEST(Json, OnlyKeys) {
  auto v = parse_strict_ordered(R"({"previews":true,"hold":false,"extra":1})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(only_keys(*v, {"previews", "hold", "extra"}));
  auto refused = only_keys(*v, {"previews", "hold"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown key \"extra\"");
  EXPECT_TRUE(only_keys(Json::array({1}), {}));
}

}  // namespace
}  // namespace core
