// Reading and checking the action object.

#include "computer_use/action.h"

#include <gtest/gtest.h>

namespace computer_use {
namespace {

using core::Json;

// Covers the reader alone: no rule about what a kind needs is applied here, so a bare key action
// gets as far as the type of its modifiers.
TEST(ActionReader, StrictMembersKindsAndNull) {
  // The integer 1 for x is accepted where a double is stored, and the null button must read as if
  // it had not been given.
  auto read = read_action(Json{{"kind", "click"}, {"x", 1}, {"y", 2.5}, {"button", nullptr},
                               {"modifiers", {"cmd"}}, {"clicks", 2}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->kind, "click");
  EXPECT_EQ(read->y, 2.5);
  EXPECT_FALSE(read->button);
  EXPECT_EQ(read->clicks, 2);
  struct Case {
    Json value;
    std::string error;
  } cases[] = {
      {{{"kind", "click"}, {"speed", 1}}, R"(unknown key "speed")"},
      {{{"x", 1}}, "missing field `kind`"},
      {{{"kind", nullptr}}, "missing field `kind`"},
      {{{"kind", "click"}, {"x", "1"}}, "field `x`: invalid type: string \"1\", expected f64"},
      {{{"kind", "click"}, {"clicks", 256}}, "field `clicks`: invalid value: integer `256`, expected u8"},
      {{{"kind", "key"}, {"modifiers", "cmd"}}, "field `modifiers`: invalid type: string \"cmd\", expected a sequence"},
      {Json::array(), "invalid type: sequence, expected struct AxAction"},
  };
  // Whole messages are compared, so a change of wording in the reader or in the shared JSON type
  // errors shows up here.
  for (const auto& c : cases) {
    auto refused = read_action(c.value);
    // The assertion has to stop the test on an unexpected success, because error() is read on the
    // next line.
    ASSERT_FALSE(refused) << c.value;
    EXPECT_EQ(refused.error(), c.error) << c.value;
  }
}

// Each row fills in only the members that matter to it. The limits are tried in pairs, one value
// at the bound and one just past it, such as 10000 and 10001 letters or 256 and 257 target bytes.
TEST(ActionChecks, TheRefusalsInOrder) {
  // One scalar outside the BMP: four bytes in UTF-8 but two UTF-16 units.
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string astral;
  // 5000 of them give 10000 units in 20000 bytes, exactly at the limit. Counting bytes would
  // refuse this text, and counting scalars would let the extra "a" through.
  for (int i = 0; i < 5000; ++i) astral += emoji;
  struct Case {
    AxAction action;
    std::string error;  // empty: passes
  } cases[] = {
      {{.kind = "type", .text = std::string(10000, 'a')}, ""},
      {{.kind = "type", .text = std::string(10001, 'a')}, kBadText},
      {{.kind = "type", .text = astral}, ""},
      {{.kind = "type", .text = astral + "a"}, kBadText},
      {{.kind = "type", .text = "a\tb\nc"}, ""},
      {{.kind = "type", .text = "a\rb"}, kBadText},
      {{.kind = "type", .text = "a\xC2\x85"}, kBadText},
      {{.kind = "type", .text = "\x7F"}, kBadText},
      {{.kind = "type", .text = ""}, kBadText},
      {{.kind = "type"}, kTextRequired},
      {{.kind = "click", .x = 100000, .y = -100000}, ""},
      {{.kind = "click", .x = 100000.5, .y = 0}, kBadPoint},
      {{.kind = "click", .x = 1}, kBadPoint},
      {{.kind = "move", .x = std::numeric_limits<double>::infinity(), .y = 0}, kBadPoint},
      {{.kind = "drag", .x = 1, .y = 1, .to_x = 2}, kBadPoint},
      {{.kind = "drag", .x = 1, .y = 1, .to_x = 2, .to_y = 2}, ""},
      {{.kind = "scroll", .x = 5, .delta_x = 1, .delta_y = 1}, kBadPoint},
      {{.kind = "scroll", .delta_x = 10000, .delta_y = -10000}, ""},
      {{.kind = "scroll", .delta_x = 10000.5, .delta_y = 0}, kBadDelta},
      {{.kind = "scroll", .x = 5, .y = 5, .delta_x = 1}, kBadDelta},
      {{.kind = "open_app", .target = std::string(256, 'n')}, ""},
      {{.kind = "open_app", .target = std::string(257, 'n')}, kBadTarget},
      {{.kind = "open_app", .target = " \t\xE3\x80\x80 "}, kBadTarget},
      {{.kind = "activate"}, kBadTarget},
      {{.kind = "key"}, "key required"},
      {{.kind = "key", .key = "f13"}, "unsupported key"},
      {{.kind = "key_code", .key = "36"}, ""},
      {{.kind = "key", .key = "a", .modifiers = std::vector<std::string>{"CMD", "Shift"}}, ""},
      {{.kind = "key", .key = "a", .modifiers = std::vector<std::string>{"cmd", "shift", "alt", "ctrl", "cmd"}},
       kBadModifier},
      {{.kind = "key", .key = "a", .modifiers = std::vector<std::string>{"fn"}}, kBadModifier},
      {{.kind = "click", .x = 1, .y = 1, .clicks = 3}, kBadClicks},
      {{.kind = "click", .x = 1, .y = 1, .clicks = 0}, kBadClicks},
      {{.kind = "type", .text = "a", .button = "middle"}, kBadButton},
      {{.kind = "Click", .x = 1, .y = 1}, kUnsupportedKind},
  };
  // Taken by value because check_action writes to the action, and the table should stay as
  // written.
  for (auto c : cases) {
    // Kept before the call, since the check may replace an alias; a failure then names the kind
    // the row was written with.
    const std::string kind = c.action.kind;
    auto checked = check_action(c.action);
    // An empty error marks a row that must pass. In the other branch an unexpected pass becomes
    // the text "passed", so error() is not read from a success.
    if (c.error.empty())
      EXPECT_TRUE(checked) << kind << ": " << checked.error();
    else
      EXPECT_EQ(checked ? std::string("passed") : checked.error(), c.error) << kind;
  }
}

// Looks at what check_action leaves in the action, which the table of refusals does not show.
TEST(ActionChecks, AliasesAndTheKeyNamedByText) {
  AxAction keystroke{.kind = "keystroke", .text = "hello"};
  ASSERT_TRUE(check_action(keystroke));
  EXPECT_EQ(keystroke.kind, "type");
  AxAction key{.kind = "key", .text = "return"};
  ASSERT_TRUE(check_action(key));
  EXPECT_EQ(key.key, "return");
  // The name must be moved and not copied, or the key action would still carry text.
  EXPECT_FALSE(key.text);
  AxAction activate{.kind = "activate", .target = "Notes"};
  ASSERT_TRUE(check_action(activate));
  EXPECT_EQ(activate.kind, "open_app");
}

}  // namespace
}  // namespace computer_use
