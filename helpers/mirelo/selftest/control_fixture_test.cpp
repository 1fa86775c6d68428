// The fixture walk the self-test's tree checks rely on, and the label-drift self-test's own
// way of failing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helpers/mirelo/selftest/control_checks.h"
#include "helpers/mirelo/selftest/engine.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace mirelo::selftest {
namespace {

Control fx(std::string role, std::string label = {}, std::vector<Control> children = {}, std::string subrole = {}) {
  return ControlFixture::make(std::move(role), std::move(label), std::move(children), std::move(subrole));
}

// Turns candidates into "role:label" text so that a whole walk compares as one ordered list. A
// candidate that is disabled or has other labels fails here, since the text would not show it.
std::vector<std::string> labels(const std::vector<ButtonCandidate>& found) {
  std::vector<std::string> out;
  for (const auto& c : found) {
    EXPECT_TRUE(c.enabled && c.otherLabels.empty()) << c.label;
    out.push_back(c.role + ":" + c.label);
  }
  return out;
}

TEST(FixtureControlsTest, WalksTheTreeAsTheHelperWalksAWindow) {
  const Control twice = fx("AXButton", "end voice");
  // A case below hangs this group under the window and again under a second group, so the one
  // button is reached at depth 2 and at depth 3 and is expected twice.
  const Control shared = fx("AXGroup", {}, {twice});
  const struct Case {
    const char* name;
    Control root;
    // The first depth that is not read, counting the root as 0. With limit 2, the case of a, b and
    // c finds a and c at depth 1 but not b, which sits at depth 2 inside a group.
    int limit;
    std::vector<std::string> found;
  } cases[] = {
      {"limit 0 reads nothing", fx("AXButton", "start voice chat"), 0, {}},
      {"a negative limit", fx("AXButton", "start voice chat"), -3, {}},
      {"a control as root is itself", fx("AXButton", "start voice chat", {fx("AXButton", "inner")}), 1,
       {"AXButton:start voice chat"}},
      {"a toggle as root", fx("AXToggle", "mute microphone"), 40, {"AXToggle:mute microphone"}},
      {"a link as root is nothing", fx("AXLink", "start voice chat", {fx("AXButton", "inner")}), 40, {}},
      {"a sidebar root", fx("AXWindow", "sidebar", {fx("AXButton", "dictate")}), 40, {}},
      {"an excluded root", fx("AXGroup", "transcript", {fx("AXButton", "dictate")}), 40, {}},
      {"a skipped root", fx("AXList", {}, {fx("AXButton", "dictate")}), 40, {}},
      {"children at depth 1, in order",
       fx("AXWindow", {}, {fx("AXButton", "a"), fx("AXGroup", {}, {fx("AXCheckBox", "b")}), fx("AXButton", "c")}), 2,
       {"AXButton:a", "AXButton:c"}},
      {"a node reached twice is kept twice", fx("AXWindow", {}, {shared, fx("AXGroup", {}, {shared})}), 40,
       {"AXButton:end voice", "AXButton:end voice"}},
      {"a sidebar of any role hides its controls",
       fx("AXWindow", {}, {fx("AXScrollArea", {}, {fx("AXButton", "x")}, "AXLandmarkNavigation"), fx("AXButton", "y")}),
       40, {"AXButton:y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels(fixtureControls<Engine>(c.root, c.limit)), c.found);
  }
}

TEST(FixtureControlsTest, NestsInPlainGroups) {
  const Control button = fx("AXButton", "talk with claude");
  const Control nested = nest(button, 3);
  Control at = nested;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(at->role(), "AXGroup");
    EXPECT_EQ(at->label(), "");
    EXPECT_EQ(at->subrole(), "");
    // Asserted rather than expected, because the next step indexes the first child.
    ASSERT_EQ(at->children().size(), 1u);
    at = at->children()[0];
  }
  // Compares pointers: the innermost child must be this very button, not another element with the
  // same text.
  EXPECT_EQ(at, button);
  // The 39 groups take depths 0 to 38, which puts the button at 39, just under the limit. One more
  // group moves it to 40 and out of reach.
  EXPECT_EQ(fixtureControls<Engine>(nest(button, 39), 40).size(), 1u);  // depth 39
  EXPECT_TRUE(fixtureControls<Engine>(nest(button, 40), 40).empty());   // depth 40
}

// A failed check in the label-drift self-test ends the process, so these tests run it in the child
// of EXPECT_EXIT and judge it by exit code and standard error.
class LabelDriftTest : public testsupport::IsolatedTest {
 protected:
  // Runs the label-drift self-test with `button` and `controls` in a child whose standard
  // output goes to a file; what the child wrote there.
  template <class Button, class Controls>
  void expectFailure(Button button, Controls controls, const std::string& line) {
    const std::string out = (env.root() / "stdout").string();
    // The child exits with 2 if the redirection fails and with 0 if the self-test returns, so
    // neither can pass for the expected 1. `line` becomes part of a pattern that has to match all
    // of standard error: one message and nothing else.
    EXPECT_EXIT(
        {
          const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(2);
          labelDriftSelfTest(button, controls, ControlFixture::make);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::MatchesRegex("label drift self-test failed at line " + line + "\n"));
    // EXPECT_EXIT looks at standard error only, hence the file: a failing run must leave standard
    // output empty.
    EXPECT_EQ(testsupport::slurp(out), "");
  }
  static std::vector<ButtonCandidate> realControls(const Control& tree) {
    return fixtureControls<Engine>(tree, conversationDepthLimit);
  }
};

// The line of the label-drift check that takes the candidates of the Claude window.
std::string claudeWindowLine() {
  // Looked up in the source when the test runs, so moving the check within the header does not
  // break the test. The first matching line counts.
  std::ifstream header(std::filesystem::path(MIRELO_SELFTEST_DIR) / "label_drift.h");
  std::string text;
  for (int number = 1; std::getline(header, text); ++number)
    if (text.find("found.size() == 1") != std::string::npos) return std::to_string(number);
  ADD_FAILURE() << "no such check in label_drift.h";
  return "";
}

TEST_F(LabelDriftTest, PassesWithTheHelpersOwnTables) {
  // The empty pattern matches only empty standard error, so a passing run has to be silent there
  // too.
  EXPECT_EXIT(
      {
        labelDriftSelfTest(fixtureButton, realControls, ControlFixture::make);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::MatchesRegex(""));
}

TEST_F(LabelDriftTest, DisabledButtonsFailWithItsOwnLineAlone) {
  // The pattern accepts whichever check trips first and pins only the form of the message.
  expectFailure([](std::string label) { return ButtonCandidate{"AXButton", std::move(label), false, {}}; },
                realControls, "[0-9]+");
}

TEST_F(LabelDriftTest, AWalkThatIgnoresTheSidebarFailsAtTheClaudeWindow) {
  auto ignoringSidebar = [](const Control& tree) {
    using A = FixtureAccess<Engine>;
    // Only the sidebar accessor differs from the fixture's own set, so the failure comes down to
    // that one rule.
    return fixtureCandidates(
        Engine::walkConversationControls(tree, 0, conversationDepthLimit, A::role, A::allowed, noSidebar, A::children));
  };
  expectFailure(fixtureButton, ignoringSidebar, claudeWindowLine());
}

}  // namespace
}  // namespace mirelo::selftest
