#pragma once
// The label-drift self-test: the guest apps' control vocabulary, classification, label summary
// and failure sentences checked against the names and nestings the apps show today, so a
// change in how an app (or this helper) names its voice controls is caught here, not in a
// call. It has its own way of failing,
//   label drift self-test failed at line <N>
// on standard error and status 1; its passed checks are not counted.
//
// Generic over the element type: `button` makes an enabled "AXButton" candidate of a label,
// `fixtureControls` gives the candidates of a tree, `fixture` makes an element of (role, label,
// children, subrole), its children a list of elements.

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/targets.h"

namespace mirelo::selftest {

[[noreturn]] void labelDriftFailed(std::uint_least32_t line);

struct DriftCheck {
  void operator()(bool condition, std::source_location where = std::source_location::current()) const {
    if (!condition) labelDriftFailed(where.line());
  }
};

template <class Button, class Controls, class Fixture>
void labelDriftSelfTest(Button&& button, Controls&& fixtureControls, Fixture&& fixture) {
  using Element = decltype(fixture(std::string(), std::string(), {}, std::string()));
  const DriftCheck check;
  auto nest = [&](Element element, int count) {
    for (int i = 0; i < count; ++i) element = fixture("AXGroup", "", {std::move(element)}, "");
    return element;
  };
  auto classify = [](std::string_view seat, const std::vector<ButtonCandidate>& candidates) {
    return CallControls(seat, candidates);
  };
  auto state = [](const CallControls& c) { return rawValue(c.chrome); };
  auto is = [&](const CallControls& c, VoiceChrome chrome) { return state(c) == rawValue(chrome); };
  auto buttons = [&](std::initializer_list<const char*> labels) {
    std::vector<ButtonCandidate> list;
    for (const char* label : labels) list.push_back(button(label));
    return list;
  };
  const ButtonCandidate microphone{"AXPopUpButton", "microphone", true, {}};

  check(normalizedControlLabel("  Start new\nvoice   chat ") == "start new voice chat");
  check(normalizedControlLabel("Claude\u2019s") == "claude's");
  for (const char* start : {"start voice chat", "start new voice chat"}) {
    const CallControls c = classify("dot", buttons({"dictate", start}));
    check(is(c, VoiceChrome::idle) && c.index == 1u && c.startName == start);
  }
  {
    std::vector<ButtonCandidate> list = buttons({"start new chat in apps", "dictate"});
    list.push_back(microphone);
    list.push_back(button("start new voice chat"));
    check(classify("dot", list).index == 3u);
  }
  for (const char* label : {"start new chat in apps", "start new chat", "dictate", "start new voice chat now",
                            "new chat", "voice"})
    check(is(classify("dot", buttons({label})), VoiceChrome::missing));
  check(is(classify("dot", {microphone}), VoiceChrome::missing));
  check(is(classify("dot", {{"AXPopUpButton", "start new voice chat", true, {}}}), VoiceChrome::missing));
  check(is(classify("dot", buttons({"start voice chat", "start new voice chat"})), VoiceChrome::ambiguous));
  check(is(classify("dot", buttons({"start new voice chat", "start new voice chat"})), VoiceChrome::ambiguous));
  for (const char* end : {"stop voice chat", "end voice chat", "end voice"})
    check(is(classify("dot", buttons({end})), VoiceChrome::live));
  for (const char* end : {"stop voice chat", "end voice chat", "end voice"})
    check(is(classify("dot", buttons({"start new voice chat", end})), VoiceChrome::transitioning));
  check(is(classify("dot", buttons({"end"})), VoiceChrome::missing));
  check(is(classify("claude", buttons({"start new voice chat"})), VoiceChrome::missing));
  check(is(classify("dot", buttons({"talk with claude"})), VoiceChrome::missing));
  {
    // Claude's window as the app builds it: the same button in the sidebar and in an article,
    // neither of which is searched, and the one that counts at depth 26.
    const Element reg = fixture(
        "AXGroup", "claude",
        {nest(fixture("AXGroup", "",
                      {fixture("AXTextArea", "", {}, ""), fixture("AXPopUpButton", "microphone", {}, ""),
                       fixture("AXButton", "talk with claude", {}, "")},
                      ""),
              5)},
        "AXLandmarkRegion");
    const Element art =
        fixture("AXGroup", "", {fixture("AXButton", "talk with claude", {}, "")}, "AXDocumentArticle");
    const Element landmark = fixture("AXGroup", "", {art, nest(reg, 5)}, "AXLandmarkMain");
    const Element nav =
        fixture("AXGroup", "", {fixture("AXButton", "talk with claude", {}, "")}, "AXLandmarkNavigation");
    const Element sc = fixture("AXScrollArea", "", {fixture("AXWebArea", "page", {nav, nest(landmark, 4)}, "")}, "");
    const Element window = fixture("AXWindow", "claude", {fixture("AXGroup", "claude", {nest(sc, 5)}, "")}, "");
    const std::vector<ButtonCandidate> found = fixtureControls(window);
    const CallControls c = classify("claude", found);
    check(is(c, VoiceChrome::idle) && c.startName == "talk with claude" && found.size() == 1);
  }
  check(is(classify("claude", buttons({"talk with claude", "end conversation"})), VoiceChrome::transitioning));
  check(is(classify("claude", buttons({"end conversation"})), VoiceChrome::live));
  {
    std::vector<ButtonCandidate> list = buttons({"private project title", "start new voice chat"});
    list.push_back({"AXButton", "dictate", false, {}});
    check(controlLabelSummary("dot", list) == "[AXButton:start new voice chat, AXButton:dictate(disabled)] other=1");
  }
  check(unidentifiedCallFailure("claude").find("press its voice button") != std::string::npos);
  check(unidentifiedCallFailure("dot").starts_with("ChatGPT\u2019s voice button could not be identified."));
  check(unidentifiedCallFailure("dot").find("Open a new chat in ChatGPT (File > New Chat) and press Call again.") !=
        std::string::npos);
  check(unidentifiedCallFailure("dot").find("API") == std::string::npos &&
        unidentifiedCallFailure("claude").find("API") == std::string::npos);
}

}  // namespace mirelo::selftest
