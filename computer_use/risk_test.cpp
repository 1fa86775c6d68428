/*
 * Runs one table of actions and element lists through risk() and compares each outcome with a
 * single string. That string encodes the three possible results, so refusals, confirmations and
 * free actions share one loop. The rows also pin the order of the checks, since many of them would
 * match more than one rule.
 */
#include "computer_use/risk.h"

#include <gtest/gtest.h>

namespace computer_use {
namespace {

struct Case {
  // Printed with a failed check, as the loop itself does not tell which row it was on.
  std::string name;
  AxAction action;
  std::vector<Facts> facts;
  std::string expected;  // "!" + error, a reason, or "" for none
};

// An action with only its kind set; the other members keep their defaults.
AxAction kind(std::string k) { return AxAction{.kind = std::move(k)}; }

TEST(Risk, OutcomeMatrix) {
  const Facts field{.role = "AXTextField", .title = "Search"};
  const Facts ok_button{.role = "AXButton", .title = "OK"};
  // Has neither flag nor title, so only the lower-cased role "axsecuretextfield" can give it away.
  const Facts secure_field{.role = "AXSecureTextField"};
  // The opposite case: an ordinary role and no text, so the flag alone must refuse.
  const Facts flagged{.role = "AXTextField", .secure = true};
  const Facts password_title{.role = "AXTextField", .title = "Password"};
  // The capitals show that the search ignores case, and the description that it is not limited to
  // titles.
  const Facts password_hint{.role = "AXTextField", .description = "Your PASSWORD here"};
  // An editable field, so typing passes the field rule and then meets "send". The expected reason
  // is therefore the sensitive one and not the general one for input.
  const Facts send_to{.role = "AXTextField", .description = "Send to"};
  const Facts window{.role = "AXWindow", .title = "Mail"};
  const Facts trash_list{.role = "AXList", .description = "Trash"};
  // Each of these two clicks differs from the plain click on OK in one member, so that member
  // alone causes the confirmation.
  auto right = kind("click");
  right.button = "right";
  auto twice = kind("click");
  twice.clicks = 2;
  // Elements are listed target first. The rows with two elements put the telling one second, to
  // show that the whole list is searched and not just the target.
  const std::vector<Case> cases = {
      {"type into a secure role", kind("type"), {secure_field}, std::string("!") + kForbiddenSecure},
      {"type into a protected field", kind("type"), {flagged}, std::string("!") + kForbiddenSecure},
      {"type into a password title", kind("type"), {password_title}, std::string("!") + kForbiddenSecure},
      {"type with password in description", kind("type"), {password_hint}, std::string("!") + kForbiddenSecure},
      {"key below a secure ancestor", kind("key"), {field, secure_field}, std::string("!") + kForbiddenSecure},
      {"drag over a secure field", kind("drag"), {window, flagged}, std::string("!") + kForbiddenSecure},
      {"type into static text", kind("type"), {Facts{.role = "AXStaticText"}}, std::string("!") + kTypingNeedsField},
      {"type with no facts", kind("type"), {}, std::string("!") + kTypingNeedsField},
      {"key on static text", kind("key"), {Facts{.role = "AXStaticText"}}, kReasonInput},
      {"type into a search field", kind("type"), {field}, kReasonInput},
      {"type into a combo box", kind("type"), {Facts{.role = "AXComboBox"}}, kReasonInput},
      {"type into Send to", kind("type"), {send_to}, kReasonSensitive},
      {"left click on OK", kind("click"), {ok_button}, ""},
      {"click on Submit", kind("click"), {Facts{.role = "AXButton", .title = "Submit"}}, kReasonSensitive},
      {"click on Run", kind("click"), {Facts{.role = "AXButton", .title = "Run"}}, kReasonSensitive},
      {"click on Delete", kind("click"), {Facts{.role = "AXButton", .title = "Delete"}}, kReasonSensitive},
      {"click on a secure field", kind("click"), {secure_field}, kReasonSensitive},
      {"click on an untitled button", kind("click"), {Facts{.role = "AXButton"}}, kReasonClick},
      {"right click", right, {ok_button}, kReasonClick},
      {"double click", twice, {ok_button}, kReasonClick},
      {"click on a link", kind("click"), {Facts{.role = "AXLink", .title = "Home"}}, kReasonClick},
      {"click with no facts", kind("click"), {}, kReasonClick},
      {"move over a secure field", kind("move"), {secure_field}, ""},
      {"open_app over Delete", kind("open_app"), {Facts{.role = "AXButton", .title = "Delete"}}, ""},
      {"scroll over Trash", kind("scroll"), {trash_list}, kReasonSensitive},
      {"scroll elsewhere", kind("scroll"), {window}, ""},
      {"Payment contains pay", kind("click"), {Facts{.role = "AXButton", .title = "Payment details"}}, kReasonSensitive},
      // "display" holds "play", not "pay": a plain substring test finds nothing there.
      {"display is not pay", kind("click"), {Facts{.role = "AXButton", .title = "OK", .description = "a display"}}, ""},
      {"running contains run, in an ancestor", kind("click"), {ok_button, Facts{.role = "AXGroup", .title = "Running"}},
       kReasonSensitive},
      {"upper case sign in", kind("click"), {Facts{.role = "AXButton", .title = "SIGN IN"}}, kReasonSensitive},
  };
  for (const auto& c : cases) {
    auto result = risk(c.action, c.facts);
    // The mark separates an error from a confirmation reason, since both are plain text.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(result) << c.name;
      // Drops the mark and compares the exact error, so a refusal for the wrong reason fails as
      // well.
      EXPECT_EQ(result.error(), c.expected.substr(1)) << c.name;
    } else {
      // Stops here on an error, because the next line reads the value.
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // No confirmation becomes "", which matches the rows that expect none.
      EXPECT_EQ(result->value_or(""), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace computer_use
