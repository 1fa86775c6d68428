/*
 * Table tests that give literal inputs to decode_entities and html_text, compare the whole output
 * and print the input of a row that fails.
 */
#include "quil_mail/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quil_mail {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(Html, CharacterReferences) {
  // The first row shows the single pass: what one reference decodes to is not decoded again.
  // References to a surrogate or past U+10FFFF vanish, while text the pattern does not match, such
  // as "&AMP;" or "&#;", stays.
  const std::vector<Case> cases = {
      {"&amp;lt;", "&lt;"},
      {"&#65;&#x41;&#x6a;", "AAj"},
      {"&lt;&gt;&quot;&apos;a&nbsp;b", "<>\"'a b"},
      {"&#x1F600;&#233;", "\xF0\x9F\x98\x80\xC3\xA9"},
      {"[&#xD800;][&#99999999999;][&#x110000;][&#xFFFFFFFF;]", "[][][][]"},
      {"&AMP; &X41; &#X41; &amp &#; &#x;", "&AMP; &X41; &#X41; &amp &#; &#x;"},
      {"bad \xC0 byte &amp;", "bad \xEF\xBF\xBD byte &"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(Html, AsText) {
  // A closing h7 is no line ending, so 7 and 8 join. A script that never closes loses its tag but
  // keeps its text.
  const std::vector<Case> cases = {
      {"a<br>b<p>c</p>", "a\nbc\n"},
      {"1<BR/>2<br />3</DIV >4</li>5</tr>6</h3>7</h7>8", "1\n2\n3\n4\n5\n6\n78"},
      {"<head><title>x</title><style>p{}</style></head>body", "body"},
      {"<SCRIPT type=\"x\">evil()</style >after", "after"},
      {"<script>a</script>keep<style>b</style>", "keep"},
      {"<scriptx>shown</scriptx>", "shown"},
      {"<script>never closed", "never closed"},
      {"x <b>bold</b> &lt;i&gt; y", "x bold <i> y"},
      {"a < b and c", "a < b and c"},
      {"  spaced\n\n<div>kept</div>  ", "  spaced\n\nkept\n  "},
  };
  for (const auto& c : cases) EXPECT_EQ(html_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quil_mail
