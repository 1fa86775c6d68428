// Call targets on the scripted machine: both seats' routes, resolution, ambiguity, the
// diagnostic line, ChatGPT's File > New Chat fallback, and the menu searches over plain nodes.

#include "helpers/mirelo/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "helpers/mirelo/automation.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

using platform::AxActionResult;
using platform::AxRef;
using platform::FakeAxElement;

using sim::element;

class TargetsTest : public ::testing::Test {
 protected:
  // Both permissions are granted up front; RootFailures takes accessibility away again to see the
  // refusal.
  TargetsTest() {
    machine.permissions->accessibility = true;
    machine.permissions->posting = true;
  }

  // ChatGPT with one focused conversation window and a File menu as GTK lists it.
  void dotScene() {
    dot = machine.addGuest("dot", 601);
    window = machine.addWindow(dot, "ChatGPT", {100, 100, 800, 600});
    machine.focus(dot, window);
    // Kept as a member so that tests can script its press or disable it. The neighbour "New Chat
    // in Project" is there to catch a search that matches only the beginning of a title.
    newChat = element(601, "AXMenuItem", "New Chat");
    window->add_child(element(601, "AXMenuBar", {},
                              {element(601, "AXMenu", "File",
                                       {element(601, "AXMenuItem", "New Chat in Project"), newChat})}));
    composer = element(601, "AXGroup", "Composer");
    window->add_child(composer);
    // A button that neither starts nor ends a session, so the scene begins with a candidate but
    // nothing to press for a call.
    machine.addControl(composer, "AXButton", "Dictate", {120, 600, 30, 30});
  }

  // The menu-bar extra named ChatGPT with its "New voice chat" item.
  std::shared_ptr<FakeAxElement> addMenuExtra() {
    auto item = element(601, "AXMenuItem", "New voice chat");
    auto extra = element(601, "AXMenuExtra", "ChatGPT", {element(601, "AXMenu", {}, {item})});
    // The extra named "Other" comes first, so taking the first extra would find the wrong one. The
    // bar is an attribute of the app and not a child, which lets a test remove it with unset.
    dot->set("AXExtrasMenuBar", AxRef(element(601, "AXMenuBar", {}, {element(601, "AXMenuExtra", "Other"), extra})));
    return item;
  }

  std::string title(const ElementRef& e) { return axString(e, "AXTitle"); }

  sim::Machine machine;
  // Must be declared after machine: members are initialised in that order, and this one is built
  // from machine.platform().
  CallAutomation hands{machine.platform()};
  std::shared_ptr<FakeAxElement> dot, window, composer, newChat;
};

TEST_F(TargetsTest, DotPrefersAWindowButtonOverTheMenuExtra) {
  dotScene();
  addMenuExtra();
  machine.addControl(composer, "AXButton", "Start voice chat", {160, 600, 30, 30});
  auto target = hands.callTarget("dot");
  // Two layers are checked here and below: the outer result is false on a failure, the inner one
  // is empty when the search went well but found no target.
  ASSERT_TRUE(target && *target);
  EXPECT_FALSE((*target)->isMenuExtra);
  EXPECT_EQ(title((*target)->element), "Start voice chat");
  EXPECT_EQ(title((*target)->owner), "ChatGPT");
  EXPECT_EQ((*target)->controls.index, 2u);  // after the menu item and Dictate
}

TEST_F(TargetsTest, DotFallsBackToTheMenuExtraItem) {
  dotScene();
  addMenuExtra();
  auto target = hands.callTarget("dot");
  ASSERT_TRUE(target && *target);
  EXPECT_TRUE((*target)->isMenuExtra);
  EXPECT_EQ((*target)->controls.chrome, VoiceChrome::idle);
  // startName holds the normalised label, while the element's own title keeps its capitals.
  EXPECT_EQ((*target)->controls.startName, "new voice chat");
  EXPECT_EQ(title((*target)->element), "New voice chat");
  // This is the extra's title; the window is called "ChatGPT" too, so only isMenuExtra tells the
  // two owners apart.
  EXPECT_EQ(title((*target)->owner), "ChatGPT");
  // Without the extra there is nothing to press.
  dot->unset("AXExtrasMenuBar");
  target = hands.callTarget("dot");
  // Only "Dictate" is left as a candidate, which gives success without a target and not an error.
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
}

// One machine is taken through four states in turn, each built on the one before, so the steps
// can't be reordered.
TEST_F(TargetsTest, ClaudeVoiceWindowOrCallWindow) {
  auto claude = machine.addGuest("claude", 701);
  auto main = machine.addWindow(claude, "Claude", {0, 0, 800, 600});
  machine.addControl(main, "AXButton", "Talk with Claude", {10, 500, 30, 30});
  auto voice = machine.addWindow(claude, "Voice conversation with Claude", {820, 0, 300, 200});
  auto voiceTalk = machine.addControl(voice, "AXButton", "Talk with Claude", {830, 100, 30, 30});
  // The main window stays focused and keeps its start button throughout, so each change in the
  // result comes from the voice windows.
  machine.focus(claude, main);

  // An idle voice window defers to the focused conversation.
  auto target = hands.callTarget("claude");
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(title((*target)->owner), "Claude");
  EXPECT_EQ((*target)->controls.chrome, VoiceChrome::idle);

  // A live one is the target.
  voice->remove_child(voiceTalk);
  machine.addControl(voice, "AXButton", "End conversation", {830, 100, 30, 30});
  target = hands.callTarget("claude");
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(title((*target)->owner), "Voice conversation with Claude");
  EXPECT_EQ((*target)->controls.chrome, VoiceChrome::live);

  // A voice window showing nothing usable gives no target at all.
  voice->add_child(voiceTalk);
  // The voice window now shows an end and a start control at once. The main window could still
  // offer its start button, but it must not be used in its place.
  target = hands.callTarget("claude");
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);

  // Two voice windows are no target either, but a failure.
  machine.addWindow(claude, "VOICE conversation with Claude", {820, 300, 300, 200});
  // The second title differs only in its capitals, so this also shows that the windows are matched
  // without regard to case.
  target = hands.callTarget("claude");
  ASSERT_FALSE(target);
  EXPECT_EQ(replyText(target.error()), unidentifiedCallFailure("claude"));
}

TEST_F(TargetsTest, ResolutionRetriesUntilAmbiguousOrSpent) {
  auto claude = machine.addGuest("claude", 701);
  auto main = machine.addWindow(claude, "Claude", {0, 0, 800, 600});
  machine.focus(claude, main);
  auto target = hands.resolveCallTarget("claude");
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
  // The pauses lie between the attempts, with none after the last: 27 attempts make 26 pauses of
  // 0.075, or 1.95 seconds in all.
  EXPECT_EQ(machine.clock->slept(), std::vector<double>(26, 0.075));  // 27 calls
  EXPECT_FALSE(hands.guestChromeAmbiguous("claude"));

  machine.addControl(main, "AXButton", "Talk with Claude", {10, 500, 30, 30});
  // Two equal start buttons leave no single one to press. Waiting would not settle that, so
  // retries are expected to stop.
  machine.addControl(main, "AXButton", "Talk with Claude", {50, 500, 30, 30});
  // The clock's record still holds the 26 pauses from above, so the check compares sizes instead
  // of expecting an empty list.
  const std::size_t before = machine.clock->slept().size();
  target = hands.resolveCallTarget("claude");
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
  EXPECT_EQ(machine.clock->slept().size(), before);  // stopped after the first empty call
  EXPECT_TRUE(hands.guestChromeAmbiguous("claude"));
  // Zero attempts count as success without a target; value() would not go through on a failure.
  EXPECT_FALSE(hands.resolveCallTarget("claude", 0).value());
}

TEST_F(TargetsTest, RootFailures) {
  // No guest has been added yet, so the app itself is missing, which is a failure and not an empty
  // target.
  auto target = hands.callTarget("dot");
  ASSERT_FALSE(target);
  EXPECT_EQ(replyText(target.error()), kOpenGuestConversation);
  EXPECT_EQ(hands.callTargetDiagnostic("dot"), "app=not-running");

  dotScene();
  machine.permissions->accessibility = false;
  // The app runs now, but without the accessibility permission its elements can't be reached. The
  // failure comes back from resolveCallTarget as it is, instead of an empty target.
  target = hands.resolveCallTarget("dot");
  ASSERT_FALSE(target);
  EXPECT_EQ(replyText(target.error()), kAccessibilityForCall);
  EXPECT_FALSE(hands.guestChromeAmbiguous("dot"));
  // The diagnostic reads the same as for an app that isn't there, although this one has been
  // added.
  EXPECT_EQ(hands.callTargetDiagnostic("dot"), "app=not-running");
  EXPECT_FALSE(machine.guestApps->runningGuest("nobody"));  // not a guest seat
}

TEST_F(TargetsTest, Diagnostics) {
  auto claude = machine.addGuest("claude", 701);
  auto main = machine.addWindow(claude, "Claude", {0, 0, 800, 600});
  machine.addControl(main, "AXButton", "Talk with Claude", {10, 500, 30, 30});
  // Counted as a window but not as a conversation, hence windows=2 and conversations=1 below, and
  // no w1 entry.
  machine.addWindow(claude, "Claude Settings", {0, 0, 400, 300});
  machine.focus(claude, main);
  // The whole line is compared, so a change in the wording, the order of fields or the spacing
  // breaks this. front=false holds because focusing a window does not bring its app forward.
  EXPECT_EQ(hands.callTargetDiagnostic("claude"),
            "app=com.anthropic.claudefordesktop ? front=false windows=2 conversations=1 focused=true callWindow=true "
            "w0 chrome=start control present, no session controls controls=[AXButton:talk with claude] other=0");

  dotScene();
  addMenuExtra();
  machine.workspace->bringForward(601);
  // For "dot" the extra's items are listed on their own under menu=, apart from the window's
  // controls. The window counts as the call window even though "Dictate" is all it offers.
  EXPECT_EQ(hands.callTargetDiagnostic("dot"),
            "app=com.openai.chat ? front=true windows=1 conversations=1 focused=true callWindow=true "
            "menu=[AXMenuItem:new voice chat] other=0 "
            "w0 chrome=no session or start controls controls=[AXButton:dictate] other=0");
}

TEST_F(TargetsTest, NewChatFromTheFileMenu) {
  dotScene();
  // The counter is passed in and out and caps the presses at two. Starting at 2 leaves none, so
  // nothing may be pressed or logged.
  int tries = 2;
  EXPECT_FALSE(hands.openChatGPTNewChat(601, tries));
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(machine.log->lines().empty());
  EXPECT_TRUE(machine.actions->performed().empty());

  // Pressed twice when nothing comes of it; only a window target would do, not the extra.
  int presses = 0;
  // From the first press on, the extra offers a start item. The second press shows that this is
  // not accepted as the outcome.
  machine.actions->script(newChat, "AXPress", [&] {
    if (++presses == 1) addMenuExtra();
    return AxActionResult::done;
  });
  tries = 0;
  EXPECT_FALSE(hands.openChatGPTNewChat(601, tries));
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(presses, 2);
  // Each press leaves one line, numbered by the counter after it has been raised, so the numbers
  // start at 1.
  EXPECT_EQ(machine.log->containing("New Chat AXPress"),
            (std::vector<std::string>{"dot File > New Chat AXPress status=0 try=1",
                                      "dot File > New Chat AXPress status=0 try=2"}));

  // A press that brings a start button: the idle window target.
  machine.actions->script(newChat, "AXPress", [&] {
    // The extra from the previous step is still there, so the result also shows that the new
    // window button is preferred to it. One press is enough, and the counter stops at 1.
    machine.addControl(composer, "AXButton", "Start voice chat", {160, 600, 30, 30});
    return AxActionResult::done;
  });
  tries = 0;
  auto target = hands.openChatGPTNewChat(601, tries);
  ASSERT_TRUE(target);
  EXPECT_EQ(tries, 1);
  EXPECT_FALSE(target->isMenuExtra);
  EXPECT_EQ(title(target->element), "Start voice chat");
}

TEST_F(TargetsTest, NewChatRefusals) {
  dotScene();
  int pressed = 0;
  machine.actions->script(newChat, "AXPress", [&] {
    ++pressed;
    return AxActionResult::done;
  });
  // Another process than the seat's app: nothing is pressed.
  int tries = 0;
  // The seat's app has pid 601. Asking for 602 must end before any press, leaving a single log
  // line about the bind.
  EXPECT_FALSE(hands.openChatGPTNewChat(602, tries));
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(machine.log->containing("bind").size(), 1u);

  // A foreground that never comes is pressed through.
  machine.launcher->refuse_activation(true);
  // With the counter at 1 only one attempt is left, which is why exactly one press is expected
  // although the app never comes to the front.
  tries = 1;
  EXPECT_FALSE(hands.openChatGPTNewChat(601, tries));
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(machine.log->containing("activation unconfirmed").size(), 1u);
  EXPECT_EQ(machine.log->containing("Call could not bring dot to the foreground.").size(), 1u);

  // A disabled item is never pressed.
  machine.launcher->refuse_activation(false);
  // Activation works again by now, so the disabled item is the only thing in the way. The press
  // count stays at 1 from the step before, and the log gives the reason.
  newChat->set("AXEnabled", false);
  tries = 0;
  EXPECT_FALSE(hands.openChatGPTNewChat(601, tries));
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(machine.log->containing("dot New Chat: no unique enabled File > New Chat item").size(), 1u);
}

// The File > New Chat search over plain nodes, as fixture trees run it.
struct MenuNode {
  std::string role, title;
  bool enabled = true;
  std::vector<std::shared_ptr<MenuNode>> children;
};
using MenuRef = std::shared_ptr<MenuNode>;

// The parameters put children before enabled so that most calls can leave both out; the braces
// follow the order of the fields, where enabled comes first.
MenuRef m(std::string role, std::string title, std::vector<MenuRef> children = {}, bool enabled = true) {
  return std::make_shared<MenuNode>(MenuNode{std::move(role), std::move(title), enabled, std::move(children)});
}

// Adds the two levels the search goes down through, the bar item and its AXMenu, so a case needs
// to list only its items.
MenuRef file(std::vector<MenuRef> items) { return m("AXMenuBarItem", "File", {m("AXMenu", {}, std::move(items))}); }

TEST(NewChatMenuItemTest, Variants) {
  auto role = [](const MenuRef& n) { return n->role; };
  auto title = [](const MenuRef& n) { return n->title; };
  auto enabled = [](const MenuRef& n) { return n->enabled; };
  auto children = [](const MenuRef& n) { return n->children; };
  auto find = [&](const MenuRef& bar) { return newChatMenuItem(bar, role, title, enabled, children); };

  auto item = m("AXMenuItem", "New Chat");
  auto found = find(m("AXMenuBar", {},
                      {m("AXMenuBarItem", "ChatGPT", {m("AXMenu", {}, {m("AXMenuItem", "New Chat")})}),
                       file({m("AXMenuItem", "New Temporary Chat"), m("AXMenuItem", "New Chat in Project"), item}),
                       m("AXMenuBarItem", "View", {m("AXMenu", {}, {m("AXMenuItem", "Toggle Sidebar")})})}));
  // Compares pointers, so it has to be this very node. The "New Chat" under the ChatGPT menu has
  // the same title and role but is another node.
  EXPECT_EQ(found, item);
  // Capitals, outer spaces and runs of spaces are evened out before the comparison, so this title
  // becomes "new chat".
  EXPECT_TRUE(find(m("AXMenuBar", {}, {file({m("AXMenuItem", "  new   CHAT ")})})));

  const std::vector<std::pair<std::string, MenuRef>> nothing = {
      {"other titles", m("AXMenuBar", {},
                         {file({m("AXMenuItem", "New Temporary Chat"), m("AXMenuItem", "New Project\u2026"),
                                m("AXMenuItem", "New Window"), m("AXMenuItem", "New Chat in Project"),
                                m("AXMenuItem", "New chat\u2026"), m("AXMenuItem", "Close Window")})})},
      {"no File menu", m("AXMenuBar", {}, {m("AXMenuBarItem", "View", {m("AXMenu", {}, {m("AXMenuItem", "New Chat")})})})},
      {"two items", m("AXMenuBar", {}, {file({m("AXMenuItem", "New Chat"), m("AXMenuItem", "New Chat")})})},
      {"disabled", m("AXMenuBar", {}, {file({m("AXMenuItem", "New Chat", {}, false)})})},
      {"two File menus", m("AXMenuBar", {}, {file({m("AXMenuItem", "New Chat")}), file({m("AXMenuItem", "New Chat")})})},
      {"wrong role", m("AXMenuBar", {}, {file({m("AXMenuItemCheckbox", "New Chat")})})},
  };
  for (const auto& [name, bar] : nothing) EXPECT_FALSE(find(bar)) << name;

  for (const char* yes : {"New Chat", "New chat", "new chat"}) EXPECT_TRUE(isNewChatMenuTitle(yes)) << yes;
  for (const char* no : {"New Temporary Chat", "New Project\u2026", "New Window", "New chat\u2026", "Chat"})
    EXPECT_FALSE(isNewChatMenuTitle(no)) << no;
}

TEST(DotMenuItemsTest, OnlyChatGPTExtrasAndVoiceMenuRoles) {
  auto role = [](const MenuRef& n) { return n->role; };
  // The template compares names with "chatgpt" exactly as they come, so the plain nodes have to
  // use lower case.
  auto names = [](const MenuRef& n) { return std::vector<std::string>{n->title}; };
  auto children = [](const MenuRef& n) { return n->children; };
  auto item = m("AXMenuItem", "new voice chat");
  // The same menu hangs under all three parents below, so only a parent's own role and name can
  // decide whether its items count.
  auto menu = m("AXMenu", {}, {item, m("AXMenuItemRadio", "mode"), m("AXButton", "not an item")});
  auto extra = m("AXMenuBarItem", "chatgpt", {menu});
  // "other" has a fitting role but the wrong name, and the AXGroup has the right name but a role
  // that is not accepted.
  auto pairs = dotMenuItems(m("AXMenuBar", {}, {extra, m("AXMenuExtra", "other", {menu}), m("AXGroup", "chatgpt", {menu})}),
                            role, names, children);
  // Two fitting items under one accepted parent make 2 pairs; accepting all three parents would
  // make 6, and letting the button through would make 3.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, extra);
  EXPECT_EQ(pairs[0].second, item);
  EXPECT_EQ(pairs[1].second->title, "mode");
}

}  // namespace
}  // namespace mirelo
