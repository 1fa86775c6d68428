// Reading the guest apps' trees: names, the window and container rules, the walk over a plain
// node type and over the scripted machine's elements, and the call window.

#include "helpers/mirelo/ax.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers/mirelo/automation.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

using platform::AxRef;
using platform::FakeAxElement;

// The pairs cover runs of mixed white space, the curly apostrophe, a non-ASCII capital and U+2028
// acting as a word break. Text that is already normal must come back unchanged, so normalising a
// label twice does no harm.
TEST(ControlNames, Normalise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Start   NEW voice\tchat \n", "start new voice chat"},
      {"Claude\u2019s  Voice", "claude's voice"},
      {"\u00a0\u2003 \u3000", ""},  // white space of other kinds alone
      {"", ""},
      {"ÉCOUTER\u2028Maintenant", "écouter maintenant"},
      {"already normal", "already normal"},
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},  // decoded lossily, never dropped
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizedControlLabel(in), out) << in;
}

// Each rejected row breaks exactly one condition of the rule, so a failure points at that
// condition. Several rows share a title, and the title is all the failure message prints, so tell
// them apart by their position in the table.
TEST(ConversationWindowRule, Table) {
  struct Case {
    std::string role, subrole, title;
    bool modal, sheet, expected;
  };
  const std::vector<Case> cases = {
      {"AXWindow", "AXStandardWindow", "ChatGPT", false, false, true},
      {"AXWindow", "AXStandardWindow", "Claude", false, false, true},
      {"AXWindow", "AXStandardWindow", "ChatGPT Settings", false, false, false},
      {"AXWindow", "AXStandardWindow", "Claude \u2014 PREFERENCES", false, false, false},
      {"AXWindow", "AXStandardWindow", "Usettingsx", false, false, false},  // a substring is enough
      {"AXWindow", "AXDialog", "Voice", false, false, false},
      {"AXWindow", "", "ChatGPT", false, false, false},
      {"AXSheet", "AXStandardWindow", "ChatGPT", false, false, false},
      {"AXWindow", "AXStandardWindow", "ChatGPT", true, false, false},
      {"AXWindow", "AXStandardWindow", "Claude", false, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isConversationWindow(c.role, c.subrole, c.title, c.modal, c.sheet), c.expected) << c.title;
}

// The labels are given already normalised, as the rule expects. Excluded labels must match whole,
// while "call ended" is matched as a prefix, hence "my settings" passes and "call ended yesterday"
// does not. The last row repeats the accepted first one with only the modal flag changed.
TEST(CallSearchContainerRule, Table) {
  struct Case {
    std::string role, subrole, label;
    bool modal, expected;
  };
  const std::vector<Case> cases = {
      {"AXGroup", "", "composer", false, true},
      {"AXGroup", "", "", false, true},
      {"AXGroup", "", "settings", false, false},
      {"AXGroup", "", "chat messages", false, false},
      {"AXGroup", "", "call history", false, false},
      {"AXGroup", "", "conversation history", false, false},
      {"AXGroup", "", "my settings", false, true},  // labels compare whole
      {"AXGroup", "", "call ended yesterday", false, false},
      {"AXGroup", "AXDialog", "", false, false},
      {"AXGroup", "AXApplicationLog", "", false, false},
      {"AXSheet", "", "", false, false},
      {"AXListMarker", "", "", false, false},
      {"AXGroup", "", "composer", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isCallSearchContainer(c.role, c.subrole, c.label, c.modal), c.expected)
        << c.role << "/" << c.subrole << "/" << c.label;
}

// A plain node for the walk's template, with the reads counted.
struct Node {
  // Compared raw by the walk below, without normalising, so trees must spell it in lower case for
  // the label rules to apply.
  std::string role;
  std::string label;
  std::vector<std::shared_ptr<Node>> children;
};
using NodeRef = std::shared_ptr<Node>;

// Everything after the role may be left out. An empty label passes the label rules, so unnamed
// nodes are plain wrappers.
NodeRef node(std::string role, std::string label = {}, std::vector<NodeRef> children = {}) {
  return std::make_shared<Node>(Node{std::move(role), std::move(label), std::move(children)});
}

// Puts `inner` exactly `levels` steps below where it would otherwise stand: with 38 levels under a
// window at depth 0, the groups take depths 1 to 38 and `inner` lands at 39.
NodeRef nest(NodeRef inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = node("AXGroup", {}, {inner});
  return inner;
}

// Runs the production template over a fixture tree and returns the labels of what it found, in
// tree order. Subrole is passed as empty and modal as false, so only role and label can exclude a
// node here. `roleReads`, when given, is added to and not reset, so the caller starts it at zero.
std::vector<std::string> walk(const NodeRef& root, int limit = conversationDepthLimit, int* roleReads = nullptr) {
  // The walk asks for the role before any other property, and once for each element within the
  // limit, so counting here counts the elements reached.
  auto role = [&](const NodeRef& n) {
    if (roleReads) ++*roleReads;
    return n->role;
  };
  auto allowed = [](const NodeRef& n) { return isCallSearchContainer(n->role, "", n->label, false); };
  auto sidebar = [](const NodeRef& n) { return n->label == "sidebar"; };
  auto children = [](const NodeRef& n) { return n->children; };
  std::vector<std::string> labels;
  for (const auto& found : walkConversationControls(root, 0, limit, role, allowed, sidebar, children))
    labels.push_back(found->label);
  return labels;
}

TEST(ControlWalk, DepthLimitSkippedRolesAndWholeControls) {
  // The window is depth 0: a control 39 levels below is read, one 40 below is not.
  EXPECT_EQ(walk(node("AXWindow", {}, {nest(node("AXButton", "deep"), 38)})), std::vector<std::string>{"deep"});
  // One more group puts the button at depth 40, where the walk returns before reading even its
  // role.
  EXPECT_TRUE(walk(node("AXWindow", {}, {nest(node("AXButton", "deeper"), 39)})).empty());
  // The tree of the first check again, with the button at depth 39. A limit of 39 loses it, which
  // shows that the argument decides and not the constant.
  EXPECT_EQ(walk(node("AXWindow", {}, {nest(node("AXButton", "deep"), 38)}), 39), std::vector<std::string>{});

  // Each role wraps a button that would be found if the walk went inside. AXLink is not in the
  // skipped groups; it is dropped by its own test after the control test, with the same result.
  for (const char* skipped : {"AXTextArea", "AXTextField", "AXList", "AXTable", "AXOutline", "AXRow", "AXCell",
                              "AXStaticText", "AXSheet", "AXDialog", "AXMenuBar", "AXArticle", "AXLog", "AXMenu",
                              "AXPopover", "AXLink"})
    EXPECT_TRUE(walk(node("AXWindow", {}, {node(skipped, {}, {node("AXButton", "start voice chat")})})).empty())
        << skipped;

  // Check boxes and toggles count like buttons; nothing inside a control is looked at.
  int reads = 0;
  // The six reads are the window, the check box, the toggle, the sidebar group, the recap group
  // and the last button. "inner" and both "hidden" buttons add none, because their parents are
  // taken whole or refused before their children are listed.
  auto tree = node("AXWindow", {},
                   {node("AXCheckBox", "mute", {node("AXButton", "inner")}), node("AXToggle", "voice"),
                    node("AXGroup", "sidebar", {node("AXButton", "hidden")}),
                    node("AXGroup", "recap", {node("AXButton", "hidden")}), node("AXButton", "last")});
  EXPECT_EQ(walk(tree, conversationDepthLimit, &reads), (std::vector<std::string>{"mute", "voice", "last"}));
  EXPECT_EQ(reads, 6);  // one role read per element reached; none below a control or an excluded group
}

// Time is the machine's scripted clock, which records the pauses instead of making the test wait
// for them.
TEST(AwaitChrome, CallsAndPauses) {
  sim::Machine machine;
  int calls = 0;
  auto never = [&]() -> std::optional<int> {
    ++calls;
    return std::nullopt;
  };
  // With no attempts the producer is not called at all. The list of pauses checked further down
  // also covers this call, so it proves that nothing was slept here either.
  EXPECT_FALSE(awaitChrome(*machine.clock, 0, never));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(awaitChrome(*machine.clock, kChromeAttempts, never));
  EXPECT_EQ(calls, 16);
  // Pauses fall between calls and none follows the last one, so 16 calls make 15 pauses.
  EXPECT_EQ(machine.clock->slept(), std::vector<double>(15, 0.075));

  calls = 0;
  // Gives nothing twice, then 7. The call count of 3 shows that the first value ends the loop,
  // with 13 attempts left unused.
  auto third = [&]() -> std::optional<int> { return ++calls == 3 ? std::optional<int>(7) : std::nullopt; };
  EXPECT_EQ(awaitChrome(*machine.clock, kChromeAttempts, third), 7);
  EXPECT_EQ(calls, 3);
}

// Live elements through the seam, on the scripted machine.
class LiveTreeTest : public ::testing::Test {
 protected:
  // The app as production code gets it, looked up by pid through the desktop, where `app` is the
  // fake element the tests arrange. Both must use pid 501.
  ElementRef root() { return machine.guestDesktop->application(501); }
  std::vector<std::string> titles(const ElementList& elements) {
    std::vector<std::string> out;
    for (const auto& e : elements) out.push_back(axString(e, "AXTitle"));
    return out;
  }
  // Adds a group below `parent` and returns it for more children. An untitled group still gets a
  // name for `make`, while the title it reports stays empty.
  std::shared_ptr<FakeAxElement> group(const std::shared_ptr<FakeAxElement>& parent, std::string title,
                                       std::string subrole = {}) {
    auto g = FakeAxElement::make(title.empty() ? "group" : title, 501);
    // The title is moved only here, after the line above has finished reading it.
    g->facts("AXGroup", std::move(subrole), std::move(title));
    parent->add_child(g);
    return g;
  }

  sim::Machine machine;
  // Must stay declared after `machine`, whose addGuest initialises it: members are initialised in
  // order of declaration.
  std::shared_ptr<FakeAxElement> app = machine.addGuest("claude", 501);
};

// Every button that must be skipped carries the same title as the one that must be found. Repeats
// are dropped by element identity and not by title, so a leak from any excluded group would show
// up as another "Talk with Claude" in the result.
TEST_F(LiveTreeTest, ControlsSkipSidebarsExcludedNamesAndRepeats) {
  auto window = machine.addWindow(app, "Claude", {0, 0, 800, 600});
  // A sidebar by its subrole alone, as it has no title.
  auto nav = group(window, {}, "AXLandmarkNavigation");
  machine.addControl(nav, "AXButton", "Talk with Claude", {10, 10, 20, 20});
  // A sidebar by its name, which matches only once the spaces and capitals are normalised away.
  auto side = group(window, "  SideBar ");
  machine.addControl(side, "AXButton", "Talk with Claude", {10, 40, 20, 20});
  auto recap = group(window, "Recap");
  machine.addControl(recap, "AXButton", "Talk with Claude", {10, 70, 20, 20});
  // The title is empty and the exclusion rests on the description, so both names of a container
  // have to be tested.
  auto ended = group(window, {});
  ended->set("AXDescription", std::string("Call ended 2 minutes ago"));
  machine.addControl(ended, "AXButton", "Talk with Claude", {10, 100, 20, 20});
  auto composer = group(window, "Composer");
  auto talk = machine.addControl(composer, "AXButton", "Talk with Claude", {10, 130, 20, 20});
  machine.addControl(composer, "AXToggle", "Voice", {40, 130, 20, 20});
  composer->add_child(talk);  // the same element listed twice
  // A split group named "sidebar" is a sidebar too; a button named so is a control.
  auto split = FakeAxElement::make("split", 501);
  split->facts("AXSplitGroup", {}, "Sidebar");
  window->add_child(split);
  machine.addControl(split, "AXButton", "Talk with Claude", {40, 190, 20, 20});
  machine.addControl(window, "AXButton", "Sidebar", {40, 160, 20, 20});

  const ElementList controls = conversationControls(machine.guestDesktop->application(501)->children().front());
  EXPECT_EQ(titles(controls), (std::vector<std::string>{"Talk with Claude", "Voice", "Sidebar"}));
}

// The group lists itself twice, so the visits double with each level: 1 at depth 1, 2 at depth 2
// and 2^38 at depth 39. The depth limit alone would not end this in useful time;
// kWalkChildrenBudget does. The button is met again on each pass and must still be reported once.
TEST_F(LiveTreeTest, AGroupListedInsideItselfEndsTheWalk) {
  auto window = machine.addWindow(app, "Claude", {0, 0, 800, 600});
  auto loop = group(window, {});
  machine.addControl(loop, "AXButton", "Talk with Claude", {10, 10, 20, 20});
  loop->add_child(loop);
  loop->add_child(loop);
  EXPECT_EQ(titles(conversationControls(root()->children().front())), std::vector<std::string>{"Talk with Claude"});
  loop->remove_child(loop);  // no cycle left behind
}

TEST_F(LiveTreeTest, CallWindowChoice) {
  auto first = machine.addWindow(app, "Claude", {0, 0, 800, 600});
  EXPECT_EQ(titles({callConversation(root())}), std::vector<std::string>{"Claude"});  // one window, none focused

  // The settings window is no conversation, yet it counts as a window. With two windows and no
  // focus the choice is refused, although only one of them could hold the call.
  auto settings = machine.addWindow(app, "Claude Settings", {0, 0, 400, 300});
  EXPECT_EQ(callConversation(root()), nullptr);  // two windows, none focused
  machine.focus(app, first);
  EXPECT_EQ(titles({callConversation(root())}), std::vector<std::string>{"Claude"});
  EXPECT_EQ(titles(conversationWindows(root())), std::vector<std::string>{"Claude"});
  // The conversation window is still open here, but focus on another window must not be overruled.
  machine.focus(app, settings);
  EXPECT_EQ(callConversation(root()), nullptr);  // no fallback to another window
  EXPECT_EQ(focusedConversation(root()), nullptr);

  // A sheet or a modal state takes a window out.
  machine.focus(app, first);
  auto sheet = FakeAxElement::make("sheet", 501);
  sheet->facts("AXSheet");
  first->add_child(sheet);
  EXPECT_EQ(callConversation(root()), nullptr);
  // The sheet goes before the modal flag is set, so that the last check can fail the window for
  // the flag alone.
  first->remove_child(sheet);
  first->set("AXModal", true);
  EXPECT_TRUE(conversationWindows(root()).empty());
}

// An app root whose manual accessibility can be read and set (the desktop's cannot).
class WebRoot final : public Element {
 public:
  std::optional<bool> settable = true;  // nullopt: the query fails
  std::vector<int> setCodes;            // answers of the sets, in turn; 0 once they run out
  // While empty, the attribute reads as absent, the same as every other attribute of this root.
  std::optional<bool> value;
  // Counts every setBool call, including those answered with a failure code.
  int sets = 0;

  AttributeValue attribute(std::string_view name) override {
    if (name == "AXManualAccessibility" && value) return *value;
    return std::monostate{};
  }
  ElementList children() override { return {}; }
  std::optional<std::int32_t> pid() override { return 9; }
  bool sameAs(const Element& other) const override { return this == &other; }
  int perform(std::string_view) override { return kAXNoSuchAction; }
  // Three outcomes: a failed query that leaves `answer` untouched, a clear no, and a clear yes.
  int isSettable(std::string_view, bool& answer) override {
    if (!settable) return kAXUnreachable;
    answer = *settable;
    return kAXSuccess;
  }
  int setBool(std::string_view, bool) override {
    // `sets` is the index of this call until it is raised below, so {3} makes the first set fail
    // and all later ones succeed.
    const int code = static_cast<std::size_t>(sets) < setCodes.size() ? setCodes[sets] : kAXSuccess;
    ++sets;
    return code;
  }
  void setTimeout(double) override {}
  std::pair<int, ElementRef> elementAt(Point) override { return {kAXUnreachable, nullptr}; }
};

// The first call sets and gets status 3, the second tries again and gets 0, the third does
// nothing, hence two sets for three calls. The log shows pid 42, the argument, although the root
// itself reports 9.
TEST(WebAccessibility, SwitchedOnOnceAndRetriedAfterAFailure) {
  sim::Machine machine;
  CallAutomation hands(machine.platform());
  auto root = std::make_shared<WebRoot>();
  root->setCodes = {3};
  hands.enableWebAccessibility(root, 42);
  hands.enableWebAccessibility(root, 42);
  hands.enableWebAccessibility(root, 42);
  EXPECT_EQ(root->sets, 2);
  EXPECT_EQ(machine.log->lines(), (std::vector<std::string>{"web accessibility pid=42 status=3",
                                                            "web accessibility pid=42 status=0"}));

  // Already on, not settable, or a failing query: nothing is set, and never asked again.
  for (auto arrange : std::vector<std::function<void(WebRoot&)>>{
           [](WebRoot& r) { r.value = true; }, [](WebRoot& r) { r.settable = false; },
           [](WebRoot& r) { r.settable = std::nullopt; }}) {
    // All cases use pid 43, so each gets its own CallAutomation and cannot be decided by what an
    // earlier case left behind.
    CallAutomation fresh(machine.platform());
    auto other = std::make_shared<WebRoot>();
    arrange(*other);
    fresh.enableWebAccessibility(other, 43);
    // The obstacle is removed before the second call. A fresh query would now lead to a set, so a
    // count of zero proves that the first answer was kept.
    other->settable = true;
    other->value.reset();
    fresh.enableWebAccessibility(other, 43);
    EXPECT_EQ(other->sets, 0);
  }
  // The machine and its log are shared with the first part, so still having two lines means the
  // three cases logged nothing.
  EXPECT_EQ(machine.log->lines().size(), 2u);
}

// Meets the obstacles one at a time: permission is granted first, then the app is started, and
// each step must change the answer.
TEST(AxRootTest, TrustFirstThenTheRunningApp) {
  sim::Machine machine;
  CallAutomation hands(machine.platform());
  auto root = hands.axRoot("dot");
  ASSERT_FALSE(root);
  EXPECT_EQ(replyText(root.error()), kAccessibilityForCall);  // even with the app not running
  machine.permissions->accessibility = true;
  root = hands.axRoot("dot");
  ASSERT_FALSE(root);
  EXPECT_EQ(replyText(root.error()), kOpenGuestConversation);
  auto app = machine.addGuest("dot", 601);
  root = hands.axRoot("dot");
  ASSERT_TRUE(root);
  EXPECT_EQ(axString(*root, "AXTitle"), "ChatGPT");
  // axRoot also has to leave the query timeout on the app element: kRootTimeout of 0.25 seconds is
  // 250 milliseconds.
  EXPECT_EQ(app->timeout(), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace mirelo
