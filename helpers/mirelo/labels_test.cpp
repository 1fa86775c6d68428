// The voice-control vocabulary: matching, the classification of a window's controls, the
// label summary, and candidates read from live elements.

#include "helpers/mirelo/labels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

// Leaves otherLabels empty; tests that need several names on one control build the ButtonCandidate
// themselves.
ButtonCandidate button(std::string label, bool enabled = true, std::string role = "AXButton") {
  return {std::move(role), std::move(label), enabled, {}};
}

ButtonCandidate menuItem(std::string label) { return button(std::move(label), true, "AXMenuItem"); }

// Runs the constructor over a table of windows and checks all four fields it sets, so a new rule
// usually needs just one more row.
TEST(CallControlsTest, Classification) {
  // An empty index or startName means that none is expected, and name is printed on failure to
  // identify the row.
  struct Case {
    std::string name, seat;
    std::vector<ButtonCandidate> candidates;
    VoiceChrome chrome;
    std::optional<std::size_t> index;
    std::optional<std::string> startName;
  };
  // Labels are lower case because matching is exact. Roles matter as much as names: a mute
  // checkbox makes the window live, while a start checkbox is ignored since kStartRoles holds only
  // "AXButton". In "window start wins over menu" the direct search finds position 1, so the menu
  // labels are never tried and the result is idle at 1. In "two starts" both buttons qualify,
  // which leaves the index and the name unset.
  const std::vector<Case> cases = {
      {"one start button", "dot", {button("dictate"), button("start voice chat")}, VoiceChrome::idle, 1,
       "start voice chat"},
      {"the second start label", "dot", {button("start new voice chat")}, VoiceChrome::idle, 0,
       "start new voice chat"},
      {"disabled start", "dot", {button("start voice chat", false)}, VoiceChrome::missing, {}, {}},
      {"two starts", "dot", {button("start voice chat"), button("start new voice chat")}, VoiceChrome::ambiguous, {},
       {}},
      {"start and end", "dot", {button("start voice chat"), button("end voice chat")}, VoiceChrome::transitioning, 1,
       "start voice chat"},
      {"mute checkbox alone", "dot", {button("mute microphone", true, "AXCheckBox")}, VoiceChrome::live, 0, {}},
      {"start checkbox", "dot", {button("start voice chat", true, "AXCheckBox")}, VoiceChrome::missing, {}, {}},
      {"the first live control", "dot", {button("end voice"), button("unmute microphone")}, VoiceChrome::live, 0, {}},
      {"menu item", "dot", {menuItem("new voice chat")}, VoiceChrome::idle, 0, "new voice chat"},
      {"menu item for claude", "claude", {menuItem("new voice chat")}, VoiceChrome::missing, {}, {}},
      {"window start wins over menu", "dot", {menuItem("new voice chat"), button("start voice chat")},
       VoiceChrome::idle, 1, "start voice chat"},
      {"new voice chat button", "dot", {button("new voice chat")}, VoiceChrome::missing, {}, {}},
      {"menu items are never live", "dot", {menuItem("stop voice chat")}, VoiceChrome::missing, {}, {}},
      {"claude live", "claude", {button("end conversation")}, VoiceChrome::live, 0, {}},
      {"claude transitioning", "claude", {button("talk with claude"), button("end conversation")},
       VoiceChrome::transitioning, 1, "talk with claude"},
      {"another seat's start", "claude", {button("start new voice chat")}, VoiceChrome::missing, {}, {}},
      {"unknown seat, mute present", "nobody", {button("mute microphone")}, VoiceChrome::live, 0, {}},
      {"a longer name is no label", "dot", {button("start voice chat now")}, VoiceChrome::missing, {}, {}},
      {"links never count", "claude", {button("talk with claude", true, "AXLink")}, VoiceChrome::missing, {}, {}},
  };
  for (const auto& c : cases) {
    const CallControls controls(c.seat, c.candidates);
    EXPECT_EQ(controls.chrome, c.chrome) << c.name;
    EXPECT_EQ(controls.index, c.index) << c.name;
    EXPECT_EQ(controls.startName, c.startName) << c.name;
    // The label depends on the seat alone, whatever was found, so the unknown seat "nobody" also
    // gets the second text.
    EXPECT_EQ(controls.label, c.seat == "dot" ? "Call" : "Talk with Claude") << c.name;
  }
}

TEST(CallControlsTest, ChromeRawValuesRoundTrip) {
  // The values are listed by hand; a new VoiceChrome value is not covered until it is added here.
  for (auto chrome : {VoiceChrome::idle, VoiceChrome::live, VoiceChrome::missing, VoiceChrome::ambiguous,
                      VoiceChrome::transitioning})
    EXPECT_EQ(voiceChromeOf(rawValue(chrome)), chrome);
  EXPECT_EQ(rawValue(VoiceChrome::idle), "start control present, no session controls");
  // The trailing space is the point: raw texts are compared whole, without trimming.
  EXPECT_EQ(voiceChromeOf("session controls present "), std::nullopt);
}

TEST(ButtonCandidateTest, MatchingAndIntendedIndex) {
  const std::string_view claudeStart[] = {"talk with claude"};
  const std::string_view claudeEnd[] = {"end conversation"};
  EXPECT_TRUE((ButtonCandidate{"AXButton", "talk with claude", true, {}}).matches(claudeStart));
  // The label "voice" is not in the list, so the match has to come through the other name.
  EXPECT_TRUE((ButtonCandidate{"AXButton", "voice", true, {"talk with claude"}}).matches(claudeStart));
  // A "call ended" notice never counts, whichever name says it.
  EXPECT_FALSE((ButtonCandidate{"AXButton", "end conversation", true, {"call ended 3 min"}}).matches(claudeEnd));
  EXPECT_FALSE((ButtonCandidate{"AXButton", "call ended", true, {"end conversation"}}).matches(claudeEnd));

  // Three candidates, of which the first and last match and the middle one does not. The index
  // list is therefore 0 and 2, and the single-index form refuses to choose.
  const std::vector<ButtonCandidate> two = {button("talk with claude"), button("dictate"), button("talk with claude")};
  EXPECT_EQ(intendedButtonIndices(two, claudeStart), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(intendedButtonIndex(two, claudeStart), std::nullopt);
  // Cutting the span to its first two elements removes the second match, leaving position 0 as the
  // only one.
  EXPECT_EQ(intendedButtonIndex(std::span(two).first(2), claudeStart), 0u);
}

TEST(ControlLabelSummaryTest, Table) {
  EXPECT_EQ(controlLabelSummary("dot", {}), "[] other=0");
  std::vector<ButtonCandidate> nine = {button("start voice chat"), button("end voice", false)};
  // Seven unlisted names follow the two known ones, which gives other=7. The disabled end button
  // still appears, marked as such, because the summary does not filter by enabled state.
  for (int i = 0; i < 7; ++i) nine.push_back(button("other " + std::to_string(i)));
  EXPECT_EQ(controlLabelSummary("dot", nine), "[AXButton:start voice chat, AXButton:end voice(disabled)] other=7");
  EXPECT_EQ(controlLabelSummary("dot", std::vector{button("private project title"), button("start new voice chat"),
                                                   button("dictate", false)}),
            "[AXButton:start new voice chat, AXButton:dictate(disabled)] other=1");
  // The first known name, other labels included; "call ended" names are not dropped here.
  EXPECT_EQ(controlLabelSummary("claude", std::vector<ButtonCandidate>{
                                               {"AXCheckBox", "unknown", true, {"voice mode", "dictate"}},
                                               {"AXButton", "call ended", true, {"end conversation"}}}),
            "[AXCheckBox:voice mode, AXButton:end conversation] other=0");
  // Seven of the twelve are the two mute and five other voice labels, so the start and end labels
  // of "dot" make up the remaining five. Nothing removes duplicates, and any change to these
  // tables shifts this count.
  EXPECT_EQ(knownControlLabels("dot").size(), 12u);
  EXPECT_EQ(knownControlLabels("dot").front(), "start voice chat");
}

// Checks the whole path from simulated elements to candidates, including how names are normalised
// and in which order they arrive.
TEST(ButtonCandidateTest, FromLiveElements) {
  sim::Machine machine;
  auto app = machine.addGuest("claude", 501);
  auto window = machine.addWindow(app, "Claude", {0, 0, 800, 600});
  // A title of spaces yields no name, so the description becomes the label; its capitals and
  // double space are normalised to "talk with claude".
  auto blank = machine.addControl(window, "AXButton", "   ", {0, 0, 10, 10});
  blank->set("AXDescription", std::string("Talk with  Claude"));
  // Title and description both yield names here, the title first, so "voice" is the label and the
  // description goes to otherLabels. The final false disables the control.
  auto both = machine.addControl(window, "AXButton", "Voice", {0, 20, 10, 10}, false);
  both->set("AXDescription", std::string("Talk with Claude"));
  auto odd = machine.addControl(window, "AXButton", "Odd", {0, 40, 10, 10});
  odd->set("AXEnabled", std::string("yes"));  // not a Boolean: not enabled

  const ElementList controls = conversationControls(machine.guestDesktop->application(501)->children().front());
  EXPECT_EQ(buttonCandidates(controls),
            (std::vector<ButtonCandidate>{{"AXButton", "talk with claude", true, {}},
                                          {"AXButton", "voice", false, {"talk with claude"}},
                                          {"AXButton", "odd", false, {}}}));
}

}  // namespace
}  // namespace mirelo
