// The guest apps over platform/'s doubles: what the desktop maps (windows, menu bars,
// activation), the limits on outside trees, inherited time-outs and the codes of actions.

#include "helpers/mirelo/desktop/guests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/foreground.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using platform::AxActionResult;
using platform::AxRef;
using platform::FakeAxElement;

// Builds an element of process 601, the fixture's app, named by its title or, without one, by its
// role. The name is copied before role and title are moved into facts.
std::shared_ptr<FakeAxElement> element(std::string role, std::string title = {},
                                       std::vector<std::shared_ptr<FakeAxElement>> children = {}) {
  auto e = FakeAxElement::make(title.empty() ? role : title, 601);
  e->facts(std::move(role), {}, std::move(title));
  for (const auto& child : children) e->add_child(child);
  return e;
}

// Gives one "role:title" text for each element, so a single comparison covers roles, titles and
// order.
std::vector<std::string> roles(const ElementList& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(axString(e, "AXRole") + ":" + axString(e, "AXTitle"));
  return out;
}

class DesktopGuestsTest : public ::testing::Test {
 protected:
  // Makes a fresh wrapper on each call, so a test that sets a time-out must keep the returned
  // root.
  ElementRef root() { return machine.guestDesktop->application(601); }

  sim::Machine machine;
  // Initialised from machine, so it has to be declared after it.
  std::shared_ptr<FakeAxElement> app = machine.addGuest("dot", 601);
};

TEST_F(DesktopGuestsTest, WindowsAndMenuBars) {
  auto window = machine.addWindow(app, "ChatGPT", {0, 0, 800, 600});
  auto dialog = machine.addWindow(app, "Voice", {0, 0, 300, 200}, "AXDialog");
  // A child of the application that is not an AXWindow, so the window list must leave it out.
  app->add_child(element("AXMenu", "a popup"));
  EXPECT_EQ(roles(axList(root(), "AXWindows")), (std::vector<std::string>{"AXWindow:ChatGPT", "AXWindow:Voice"}));
  EXPECT_EQ(axElement(root(), "AXMenuBar"), nullptr);  // no focused window

  // GTK lists a menu's items directly below its bar item: a menu is made over them.
  auto newChat = element("AXMenuItem", "New Chat");
  // File has its items directly below it and gets a made menu; View has exactly one AXMenu child,
  // which is used as it is.
  auto bar = element("AXMenuBar", {},
                     {element("AXMenu", "File", {newChat, element("AXMenuItem", "Quit")}),
                      element("AXMenu", "View", {element("AXMenu", {}, {element("AXMenuItem", "Zoom")})})});
  // The two groups put the bar three levels below the window, so looking only at the window's
  // children would miss it.
  window->add_child(element("AXGroup", {}, {element("AXGroup", {}, {bar})}));
  machine.focus(app, window);
  const ElementRef menuBar = axElement(root(), "AXMenuBar");
  ASSERT_TRUE(menuBar);
  const ElementList items = axChildren(menuBar);
  // The platform elements have the role AXMenu; they read as AXMenuBarItem because they were
  // reached through the bar.
  EXPECT_EQ(roles(items), (std::vector<std::string>{"AXMenuBarItem:File", "AXMenuBarItem:View"}));
  const ElementList fileMenu = axChildren(items[0]);
  ASSERT_EQ(fileMenu.size(), 1u);
  EXPECT_EQ(axString(fileMenu[0], "AXRole"), "AXMenu");
  EXPECT_EQ(roles(axChildren(fileMenu[0])), (std::vector<std::string>{"AXMenuItem:New Chat", "AXMenuItem:Quit"}));
  // Each axChildren call makes a new made menu, so equality has to come from the platform element
  // below and not from the wrapper's address.
  EXPECT_TRUE(fileMenu[0]->sameAs(*axChildren(items[0])[0]));
  // Both wrap the same platform element; only the made-menu kind tells them apart.
  EXPECT_FALSE(fileMenu[0]->sameAs(*items[0]));
  EXPECT_EQ(fileMenu[0]->perform("AXPress"), kAXNoSuchAction);
  // A bar item with one menu child: that menu.
  EXPECT_EQ(roles(axChildren(axChildren(items[1])[0])), std::vector<std::string>{"AXMenuItem:Zoom"});

  // The dialog's menu bar is not searched, only the focused window's.
  machine.focus(app, dialog);
  EXPECT_EQ(axElement(root(), "AXMenuBar"), nullptr);
}

TEST_F(DesktopGuestsTest, OutsideTreesAreBounded) {
  // The title has 5001 characters, above the default limit of 4096, so the cut drops the accented
  // letter and 904 of the x's.
  auto window = machine.addWindow(app, std::string(5000, 'x') + "\u00e9", {0, 0, 800, 600});
  for (int i = 0; i < 600; ++i) window->add_child(element("AXButton", "b" + std::to_string(i)));
  const ElementRef w = axList(root(), "AXWindows").front();
  // Of the 600 buttons, the default maxChildren of 512 lets through the first part only.
  EXPECT_EQ(axChildren(w).size(), 512u);
  EXPECT_EQ(axString(w, "AXTitle"), std::string(4096, 'x'));
}

TEST_F(DesktopGuestsTest, ElementsKeepTheirRootsTimeOut) {
  auto window = machine.addWindow(app, "ChatGPT", {0, 0, 800, 600});
  auto button = machine.addControl(window, "AXButton", "Go", {10, 10, 20, 20});
  machine.focus(app, window);
  const ElementRef r = root();
  r->setTimeout(0.25);
  // Setting the time-out on the wrapper reaches the platform element at once.
  EXPECT_EQ(app->timeout(), 250ms);
  const ElementRef focused = axElement(r, "AXFocusedWindow");
  const ElementRef go = axChildren(focused).front();
  // Nobody set this on the button: it came from the root through the focused window, written when
  // axChildren wrapped the button.
  EXPECT_EQ(button->timeout(), 250ms);
  // Puts a different value on the platform element directly. Asking for the button's parent wraps
  // the window again, which must write the inherited 250 ms back.
  window->set_timeout(6s);
  axParent(go);
  EXPECT_EQ(window->timeout(), 250ms);

  const ElementRef system = machine.guestDesktop->systemWide();
  system->setTimeout(0.25);
  // The same check for the path through elementAt, with the system-wide element as the root.
  button->set_timeout(6s);
  const auto [code, hit] = system->elementAt({15, 15});
  EXPECT_EQ(code, kAXSuccess);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->sameAs(*go));
  EXPECT_EQ(button->timeout(), 250ms);
  // No element lies at this point, which is a success with a null element; the failing hit test
  // below gives an error code instead.
  EXPECT_EQ(system->elementAt({1500, 1000}), (std::pair<int, ElementRef>{kAXSuccess, nullptr}));
  machine.accessibility->system()->fail_hit_tests(true);
  EXPECT_EQ(system->elementAt({15, 15}).first, kAXUnreachable);
}

TEST_F(DesktopGuestsTest, ActionsAndSets) {
  auto window = machine.addWindow(app, "ChatGPT", {0, 0, 800, 600});
  auto button = machine.addControl(window, "AXButton", "Go", {10, 10, 20, 20});
  const ElementRef r = root();
  const ElementRef w = axList(r, "AXWindows").front();
  const ElementRef go = axChildren(w).front();

  // Starts as true so that the check below proves the call wrote false.
  bool settable = true;
  EXPECT_EQ(r->isSettable("AXManualAccessibility", settable), kAXSuccess);
  EXPECT_FALSE(settable);
  EXPECT_EQ(r->setBool("AXManualAccessibility", true), kAXNoSuchAction);
  EXPECT_EQ(r->isSettable("AXFrontmost", settable), kAXSuccess);
  EXPECT_TRUE(settable);
  // The return value is the same as for the application; only settable differs.
  w->isSettable("AXFrontmost", settable);
  EXPECT_FALSE(settable);  // an app's, not a window's

  EXPECT_EQ(r->setBool("AXFrontmost", true), kAXSuccess);
  EXPECT_EQ(r->setBool("AXFrontmost", false), kAXRefused);
  // Unminimising is carried out as an activation, which is why it adds an entry to the launcher's
  // list below.
  EXPECT_EQ(w->setBool("AXMinimized", false), kAXSuccess);
  EXPECT_EQ(w->setBool("AXMinimized", true), kAXRefused);
  EXPECT_EQ(w->perform("AXRaise"), kAXSuccess);
  // One entry each for fronting the application, unminimising the window and raising it. The two
  // refused calls in between never reached the launcher.
  EXPECT_EQ(machine.launcher->activated(), (std::vector<pid_t>{601, 601, 601}));
  machine.launcher->refuse_activation(true);
  // The launcher's refusal comes back as kAXRefused and not as unreachable, since there was a
  // launcher to ask.
  EXPECT_EQ(w->perform("AXRaise"), kAXRefused);

  EXPECT_EQ(go->perform("AXPress"), kAXNoSuchAction);  // nothing scripted
  machine.actions->script(button, "AXPress", [] { return AxActionResult::refused; });
  // Also checks that the numeric value of AxActionResult::refused matches the helper's own code.
  EXPECT_EQ(go->perform("AXPress"), kAXRefused);
  EXPECT_EQ(machine.actions->performed().back(),
            (platform::FakeAxActions::Performed{"Go", "AXPress", AxActionResult::refused}));

  // Only accessibility is supplied, so the tree can still be read down to the button, but pressing
  // it finds no actions service.
  auto noActions = desktop::desktopGuests({.accessibility = machine.accessibility});
  EXPECT_EQ(axList(noActions->application(601), "AXWindows").front()->children().front()->perform("AXPress"),
            kAXUnreachable);
}

TEST_F(DesktopGuestsTest, AppsDisplaysAndInput) {
  EXPECT_EQ(machine.guestApps->runningGuest("dot")->pid, 601);
  EXPECT_FALSE(machine.guestApps->runningGuest("claude"));  // not installed
  machine.addApp(701, "com.anthropic.claudefordesktop", "Claude");
  EXPECT_FALSE(machine.guestApps->runningGuest("claude"));  // running, but not the installed app's
  EXPECT_FALSE(machine.guestApps->runningGuest("you"));
  EXPECT_EQ(machine.guestDesktop->parentPID(), 4100);
  EXPECT_EQ(machine.guestDesktop->displays(), (std::vector<Frame>{{0, 0, 1920, 1080}}));

  const MouseEvent down{MouseEventType::leftMouseDown, {5, 6}, 1};
  EXPECT_TRUE(machine.guestDesktop->canMake(down));
  // canMake only checks: the event list must stay empty until post is called.
  EXPECT_TRUE(machine.input->events().empty());
  EXPECT_TRUE(machine.guestDesktop->post(down));
  // Checks the whole converted event, including the click count and position carried over from the
  // helper's event.
  EXPECT_EQ(std::get<platform::MouseEvent>(machine.input->events().at(0)),
            (platform::MouseEvent{.type = 1, .button = platform::MouseButton::left, .click_state = 1, .at = {5, 6}}));
  // With input unavailable both the check and the post fail, so canMake gives the same answer as
  // post here.
  machine.input->set_unavailable(true);
  EXPECT_FALSE(machine.guestDesktop->canMake(down));
  EXPECT_FALSE(machine.guestDesktop->post(down));
}

}  // namespace
}  // namespace mirelo
