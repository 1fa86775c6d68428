/*
 * Builds small trees of accessibility controls, runs the walks and classifiers of E over them and
 * checks which control or state comes out. A tree is flattened into a list of ButtonCandidate, and
 * classify turns that list into the chrome state with the start control's index and name; many
 * checks skip the tree and classify a list made by hand. Negative cases mostly differ from a good
 * one in a single respect, so a failure points at one rule. The groups build their own fixtures
 * and share nothing but the Run.
 */
#pragma once
// The run's checks of how the call automation reads guest apps, on fixture trees: deep
// controls and the depth limit, skipped containers and excluded names (each once for "claude",
// then for "dot"; "controls/1" to "/3"), the settings window and ChatGPT's menu-bar extra
// ("controls/4"), the label-drift self-test (its own failure line), File > New Chat
// ("controls/6"), start controls among other buttons ("controls/7"); later in the run, which
// windows are conversations and which containers are searched ("windows/1").

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/selftest/check.h"
#include "helpers/mirelo/selftest/control_fixture.h"
#include "helpers/mirelo/selftest/label_drift.h"

namespace mirelo::selftest {

// An enabled "AXButton" candidate of the label.
inline ButtonCandidate fixtureButton(std::string label) { return {"AXButton", std::move(label), true, {}}; }

// E supplies both the code under test and the fixture type its trees are made of. The Run is held
// by reference and must outlive this object.
template <class E>
class ControlChecks {
 public:
  explicit ControlChecks(Run& run) : run_(run) {}

  // Step 6 of the run.
  void controls() {
    // The first three groups run once per seat with that seat's start label. Their names do not
    // include the seat, so the failure line alone does not tell which one failed.
    for (const auto& [seat, start] : {std::pair{"claude", "talk with claude"}, std::pair{"dot", "start voice chat"}}) {
      deepControls(seat, start);
      skippedContainers(start);
      excludedLabels(start);
    }
    settingsAndMenuExtra();
    labelDrift();
    newChat();
    startAmongOthers();
  }
  // The first checks of step 9.
  void windows();

 private:
  using A = FixtureAccess<E>;

  // The subrole comes last, after the children, so a fixture with a subrole but no children passes
  // an empty list between them.
  static Control fx(std::string role, std::string label = {}, std::vector<Control> children = {},
                    std::string subrole = {}) {
    return E::ControlFixture::make(std::move(role), std::move(label), std::move(children), std::move(subrole));
  }
  static std::vector<ButtonCandidate> buttons(std::initializer_list<const char*> labels) {
    std::vector<ButtonCandidate> list;
    for (const char* label : labels) list.push_back(fixtureButton(label));
    return list;
  }
  static CallControls classify(std::string_view seat, const std::vector<ButtonCandidate>& candidates) {
    return E::callControls(seat, candidates);
  }
  static bool is(const CallControls& controls, VoiceChrome chrome) { return controls.chrome == chrome; }
  // Uses the depth limit of real conversations unless a check passes its own, as those do that
  // need a walk cut short or one that surely goes deep enough.
  static std::vector<ButtonCandidate> controlsOf(const Control& tree, int limit = E::conversationDepthLimit) {
    return fixtureControls<E>(tree, limit);
  }
  // Hands the search its readers for role, title, enabled state and children, so the same search
  // works on fixtures.
  static std::optional<Control> newChatOf(const Control& bar) {
    return E::newChatMenuItem(bar, A::role, A::title, A::enabled, A::children);
  }

  void deepControls(std::string_view seat, const char* start);
  void skippedContainers(const char* start);
  void excludedLabels(const char* start);
  void settingsAndMenuExtra();
  void labelDrift();
  void newChat();
  void startAmongOthers();

  Run& run_;
};

template <class E>
void ControlChecks<E>::deepControls(std::string_view seat, const char* start) {
  run_.group("controls/1");
  // The depths run from 28 to 36, so conversationDepthLimit has to reach at least 36 for the last
  // round to find the button.
  for (int n = 28; n <= 36; ++n) {
    const Control window = fx("AXWindow", {},
                              {fx("AXButton", "close"), fx("AXButton", "minimize"), fx("AXButton", "zoom"),
                               nest(fx("AXButton", start), n - 1)});
    // A limit of 14 reaches the three buttons at the top but not the start button, which must read
    // as missing and not as some other state. With the full limit it comes after those three, at
    // index 3.
    const std::vector<ButtonCandidate> shallow = controlsOf(window, 14);
    run_.check(shallow.size() == 3);
    run_.check(is(classify(seat, shallow), VoiceChrome::missing));
    // The start button sits at depth n.
    run_.check(classify(seat, controlsOf(window)).index == 3u);
  }
}

template <class E>
void ControlChecks<E>::skippedContainers(const char* start) {
  run_.group("controls/2");
  // The start button lies directly inside the container and the limit is 40, so an empty result
  // comes from the container's role and not from depth.
  for (const char* role : {"AXSheet", "AXDialog", "AXPopover", "AXMenuBar", "AXMenu", "AXTextArea", "AXTextField",
                           "AXStaticText", "AXLink", "AXRow", "AXCell"})
    run_.check(walkFixture<E>(fx(role, {}, {fx("AXButton", start)}), 0, 40).empty());
}

template <class E>
void ControlChecks<E>::excludedLabels(const char* start) {
  run_.group("controls/3");
  // The role is an ordinary group here, so the label alone must keep the walk out of it.
  for (const char* label :
       {"settings", "preferences", "transcript", "messages", "recap", "call history", "call ended yesterday"})
    run_.check(controlsOf(fx("AXGroup", label, {fx("AXButton", start)}), 40).empty());
}

template <class E>
void ControlChecks<E>::settingsAndMenuExtra() {
  run_.group("controls/4");
  // Several labels mention voice, but none is a start label. The window is tested twice: its title
  // must rule it out as a conversation, and further down its children alone must still classify as
  // missing.
  const Control settings = fx("AXWindow", "Settings",
                              {fx("AXButton", "voice"), fx("AXButton", "general"),
                               fx("AXButton", "set shortcut for voice chat hotkey"),
                               fx("AXCheckBox", "enable screen context for voice chat"),
                               fx("AXPopUpButton", "microphone")});
  // A fixture window stands for a standard window: no subrole of its own, never modal, no sheet.
  std::vector<Control> conversations;
  for (const Control& w : {settings})
    if (E::isConversationWindow(w->role(), "AXStandardWindow", w->label(), false, false)) conversations.push_back(w);
  run_.check(conversations.empty());

  const Control item = fx("AXMenuItem", "new voice chat");
  const Control menu = fx("AXMenu", {}, {item});
  const Control extra = fx("AXMenuBarItem", "chatgpt", {menu});
  // The second extra holds the very same menu, so a search that entered it as well would return
  // two pairs instead of one.
  const Control bar = fx("AXMenuBar", {}, {extra, fx("AXMenuExtra", "other", {menu})});
  const auto pairs = E::dotMenuItems(bar, A::role, A::names, A::children);
  run_.check(pairs.size() == 1 && pairs[0].first == extra && pairs[0].second == item);

  const std::vector<ButtonCandidate> fromMenu =
      pairs.empty() ? std::vector<ButtonCandidate>{} : fixtureCandidates({pairs[0].second});
  // Puts the menu item first, at index 0, so that the first button added from the window has index
  // 1.
  auto menuThen = [&](std::vector<ButtonCandidate> after) {
    std::vector<ButtonCandidate> list = fromMenu;
    list.insert(list.end(), after.begin(), after.end());
    return list;
  };
  // With no window button to be found, the menu item alone is enough for idle and supplies the
  // start name.
  const CallControls menuOnly = classify("dot", fromMenu);
  run_.check(is(menuOnly, VoiceChrome::idle) && menuOnly.startName == "new voice chat");
  run_.check(is(classify("dot", fixtureCandidates(settings->children())), VoiceChrome::missing));
  // A window's start button wins over the menu item.
  const CallControls window = classify("dot", menuThen(buttons({"start voice chat"})));
  run_.check(is(window, VoiceChrome::idle) && window.index == 1u && window.startName == "start voice chat");
  // Two equal start buttons in the window leave no single one to choose. The menu item does not
  // settle it, though it could start a call by itself.
  std::vector<ButtonCandidate> twice = buttons({"start voice chat", "start voice chat"});
  twice.insert(twice.end(), fromMenu.begin(), fromMenu.end());
  run_.check(is(classify("dot", twice), VoiceChrome::ambiguous));
  // The menu's start label counts for menu items only.
  run_.check(is(classify("dot", buttons({"new voice chat"})), VoiceChrome::missing));
  // A stop or mute button means a live call even while the menu still offers a new one; otherwise
  // a running call would look ready to start.
  run_.check(is(classify("dot", menuThen(buttons({"stop voice chat"}))), VoiceChrome::live));
  run_.check(is(classify("dot", menuThen(buttons({"mute microphone"}))), VoiceChrome::live));
  // The stop label does not count on a menu item, so this is missing and not live.
  run_.check(is(classify("dot", {{"AXMenuItem", "stop voice chat", true, {}}}), VoiceChrome::missing));
  run_.check(is(classify("claude", buttons({"talk with claude", "talk with claude"})), VoiceChrome::ambiguous));
  // A label that merely sounds like voice is no start control.
  run_.check(is(classify("claude", buttons({"voice mode"})), VoiceChrome::missing));
}

template <class E>
void ControlChecks<E>::labelDrift() {
  run_.group("controls/5");
  // Passes on the button maker, the walk at the conversation depth limit and the tree builder, but
  // not the Run: a failure there is reported by that test itself.
  labelDriftSelfTest(fixtureButton, [](const Control& tree) { return fixtureControls<E>(tree, E::conversationDepthLimit); },
                     E::ControlFixture::make);
}

template <class E>
void ControlChecks<E>::newChat() {
  run_.group("controls/6");
  // Wraps the items in the shape the search expects: a menu bar item titled "File" that holds one
  // menu.
  auto file = [](std::vector<Control> items) { return fx("AXMenuBarItem", "File", {fx("AXMenu", {}, std::move(items))}); };
  // Titles that come close to "New Chat" without being it. An ellipsis or one extra word must be
  // enough to rule an item out.
  auto others = [] {
    std::vector<Control> items;
    for (const char* title :
         {"New Temporary Chat", "New Project\u2026", "New Window", "New Chat in Project", "New chat\u2026", "Close Window"})
      items.push_back(fx("AXMenuItem", title));
    return items;
  };
  // An exact "New Chat" in another menu. It must neither be found on its own nor make the one
  // under File ambiguous.
  const Control chatGPT = fx("AXMenuBarItem", "ChatGPT", {fx("AXMenu", {}, {fx("AXMenuItem", "New Chat")})});
  const Control view = fx("AXMenuBarItem", "View", {fx("AXMenu", {}, {fx("AXMenuItem", "Toggle Sidebar")})});
  const Control n = fx("AXMenuItem", "New Chat");

  // The right item comes last, after the near misses, so a search that settled for the first
  // similar title would return another one.
  std::vector<Control> items = others();
  items.push_back(n);
  const std::optional<Control> found = newChatOf(fx("AXMenuBar", {}, {chatGPT, file(items), view}));
  run_.check(found && *found == n);
  // Case and surplus spaces do not matter: "  new   CHAT " is normalised to "new chat" before it
  // is compared.
  run_.check(newChatOf(fx("AXMenuBar", {}, {file({fx("AXMenuItem", "  new   CHAT ")})})).has_value());
  run_.check(!newChatOf(fx("AXMenuBar", {}, {file(others())})));
  run_.check(!newChatOf(fx("AXMenuBar", {}, {chatGPT, view})));
  // Two matching items leave the choice open, so neither is returned; the same goes for two File
  // menus further down.
  run_.check(!newChatOf(fx("AXMenuBar", {}, {file({n, fx("AXMenuItem", "New Chat")})})));
  // The title is right but the item is marked disabled, so it is not offered.
  run_.check(!newChatOf(fx("AXMenuBar", {}, {file({fx("AXMenuItem", "New Chat", {}, "disabled")})})));
  run_.check(!newChatOf(fx("AXMenuBar", {}, {file({n}), file({n})})));
  // A checkbox item with the right title is not accepted either, as the role has to match too.
  run_.check(!newChatOf(fx("AXMenuBar", {}, {file({fx("AXMenuItemCheckbox", "New Chat")})})));
  for (const char* title : {"New Chat", "New chat", "new chat"}) run_.check(E::normalizedControlLabel(title) == "new chat");
  for (const char* title : {"New Temporary Chat", "New Project\u2026", "New Window", "New chat\u2026", "Chat"})
    run_.check(E::normalizedControlLabel(title) != "new chat");
}

template <class E>
void ControlChecks<E>::startAmongOthers() {
  run_.group("controls/7");
  // Buttons that have nothing to do with calls neither hide the start control nor make it
  // ambiguous.
  const CallControls start = classify("dot", buttons({"add files and more", "dictate", "start new voice chat"}));
  run_.check(is(start, VoiceChrome::idle) && start.startName == "start new voice chat");
  // A bare "stop" is not taken for a live call, nor "new chat" for a start. With nothing matched,
  // the index stays empty too.
  const CallControls none =
      classify("dot", buttons({"add files and more", "dictate", "stop", "show sidebar", "new chat", "home"}));
  run_.check(is(none, VoiceChrome::missing) && !none.index);
  // Labels are compared exactly, so only a normalised name matches.
  run_.check(is(classify("dot", buttons({"Start new voice chat"})), VoiceChrome::missing));
  // The same words match once normalised, so names must be normalised before they are classified.
  run_.check(is(classify("dot", {fixtureButton(E::normalizedControlLabel("Start new voice chat"))}), VoiceChrome::idle));
}

template <class E>
void ControlChecks<E>::windows() {
  run_.group("windows/1");
  // The defaults describe a plain standard window, so a check names just what sets its window
  // apart.
  auto window = [](std::string_view title, std::string_view subrole = "AXStandardWindow", bool modal = false,
                   bool sheet = false) { return E::isConversationWindow("AXWindow", subrole, title, modal, sheet); };
  run_.check(window("ChatGPT"));
  run_.check(window("Claude"));
  run_.check(!window("Settings"));
  // The word counts inside a longer title as well, even beside the app's own name.
  run_.check(!window("ChatGPT Settings"));
  run_.check(!window("Claude \u2014 Preferences"));
  // From here on the titles are acceptable, and the subrole, the modal flag or the sheet rules the
  // window out by itself.
  run_.check(!window("Voice", "AXDialog"));
  run_.check(!window("ChatGPT", "AXStandardWindow", true));
  run_.check(!window("Claude", "AXStandardWindow", false, true));
  // The arguments are role, subrole, label and the modal flag. This case passes, and the ones
  // after it fail by label, subrole, modal flag and role in turn.
  run_.check(E::isCallSearchContainer("AXGroup", "", "composer", false));
  run_.check(!E::isCallSearchContainer("AXGroup", "", "settings", false));
  run_.check(!E::isCallSearchContainer("AXGroup", "AXDialog", "", false));
  // A modal container is never searched, whatever else it is.
  run_.check(!E::isCallSearchContainer("AXGroup", "", "composer", true));
  run_.check(!E::isCallSearchContainer("AXSheet", "", "", false));
}

}  // namespace mirelo::selftest
