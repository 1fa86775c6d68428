/*
 * Checks the form functions on short texts that hold their edge cases: empty fields, missing
 * signs, broken escapes and repeated names.
 */
#include "url/form.h"

#include <gtest/gtest.h>

namespace url {
namespace {

TEST(Form, EncodesAsFormsDoAndDecodesQueries) {
  EXPECT_EQ(form_encode("a b*-._~:/?&=+%é"), "a+b*-._%7E%3A%2F%3F%26%3D%2B%25%C3%A9");
  // "%zz" has no hexadecimal digits and "%4" only one, so both stay as they are.
  EXPECT_EQ(decode_form("a=1&&b=x+y%2Bz&c&=v&d=%zz%4"),
            (FormPairs{{"a", "1"}, {"b", "x y+z"}, {"c", ""}, {"", "v"}, {"d", "%zz%4"}}));
  EXPECT_EQ(decode_form("s=%FF"), (FormPairs{{"s", "\xEF\xBF\xBD"}}));
  EXPECT_FALSE(unique_map(decode_form("state=a&state=a")));
  EXPECT_FALSE(unique_map(decode_form("st%61te=a&state=b")));  // names compare decoded
  EXPECT_EQ(split_target("/p%2F?q?r").path, "/p%2F");
  EXPECT_EQ(split_target("/p%2F?q?r").query, "q?r");
  EXPECT_EQ(split_target("/p").query, "");
}

}  // namespace
}  // namespace url
