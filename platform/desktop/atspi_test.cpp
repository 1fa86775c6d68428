// AT-SPI on a private session bus under Xvfb, read from the GTK 3 test program.

#include "platform/desktop/atspi.h"

#include <gtest/gtest.h>

#include "tests/support/desktop_session.h"
#include "tests/support/env.h"

namespace {

using platform::AxRef;
using platform::AxValue;

// An attribute that is absent or holds another type reads as "", so a mismatch fails an
// expectation instead of making std::get throw. The cost is that "" cannot tell a missing
// attribute from an empty one.
std::string text(const AxValue& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : ""; }

// Null stands for "no element", which lets the polling lambdas below retry until an attribute
// holds one.
AxRef element(const AxValue& v) { return std::holds_alternative<AxRef>(v) ? std::get<AxRef>(v) : nullptr; }

// The first element below `root` (depth first) whose role and title match.
AxRef find(const AxRef& root, const std::string& role, const std::string& title, int depth = 12) {
  if (text(root->attribute("AXRole")) == role && text(root->attribute("AXTitle")) == title) return root;
  // The element itself is compared before this check, so with the default of 12 the search still
  // tests elements twelve levels below the root but asks none of those for children.
  if (depth == 0) return nullptr;
  auto kids = root->children(100);
  if (!kids) return nullptr;
  // A null child has to be skipped, because find reads attributes from its root at once.
  for (const auto& k : kids->first)
    if (k)
      if (auto hit = find(k, role, title, depth - 1)) return hit;
  return nullptr;
}

// Runs each test against a freshly started test program. The session is declared first, so it
// exists before x11 and ax are created and is destroyed after them and the probe.
class AtspiTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(session.error(), "");
    probe = session.start_probe({"--geometry", "100,100,320,320"});
    ASSERT_TRUE(probe) << session.error();
    // The program joins the bus some time after it starts, so the lookup is repeated until it
    // succeeds; the lambda also leaves the result in app for the tests.
    ASSERT_TRUE(testsupport::wait_until([&] { return (app = ax->application(probe->pid())) != nullptr; }))
        << "the test program never joined the accessibility bus";
  }
  testsupport::DesktopSession session;
  std::unique_ptr<testsupport::Probe> probe;
  std::shared_ptr<platform::desktop::X11Desktop> x11 = platform::desktop::x11_desktop();
  std::shared_ptr<platform::Accessibility> ax = platform::desktop::atspi_accessibility(x11);
  AxRef app;
};

TEST_F(AtspiTest, FocusRolesValuesAndFrames) {
  EXPECT_TRUE(ax->usable());
  EXPECT_EQ(text(app->attribute("AXRole")), "AXApplication");
  AxRef window;
  ASSERT_TRUE(testsupport::wait_until([&] { return (window = element(app->attribute("AXFocusedWindow"))) != nullptr; }));
  EXPECT_EQ(text(window->attribute("AXRole")), "AXWindow");
  EXPECT_EQ(text(window->attribute("AXTitle")), "probe");
  // The expected corner is the first pair of the --geometry argument given in SetUp.
  EXPECT_EQ(std::get<platform::Point>(window->attribute("AXPosition")), (platform::Point{100, 100}));

  AxRef focused;
  auto system = ax->system_wide();
  ASSERT_TRUE(system);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return (focused = element(system->attribute("AXFocusedUIElement"))) != nullptr; }));
  EXPECT_EQ(text(focused->attribute("AXRole")), "AXTextField");
  EXPECT_EQ(text(focused->attribute("AXTitle")), "Search");
  EXPECT_EQ(focused->pid(), probe->pid());
  // The focused element is reached by two routes, system-wide and through the application, and
  // both handles must denote one element.
  EXPECT_TRUE(focused->same_as(*element(app->attribute("AXFocusedUIElement"))));
  EXPECT_FALSE(focused->same_as(*window));

  auto secret = find(window, "AXTextField", "Secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(text(secret->attribute("AXSubrole")), "AXSecureTextField");
  EXPECT_EQ(secret->attribute("AXProtectedContent"), AxValue(true));
  EXPECT_EQ(text(focused->attribute("AXSubrole")), "");

  auto remember = find(window, "AXCheckBox", "Remember");
  ASSERT_TRUE(remember);
  EXPECT_EQ(remember->attribute("AXValue"), AxValue(false));
  auto status = find(window, "AXStaticText", "Status");
  ASSERT_TRUE(status);
  EXPECT_EQ(text(status->attribute("AXValue")), "Status");
  // The parent chain stays inside the application.
  auto up = element(status->attribute("AXParent"));
  ASSERT_TRUE(up);
  int steps = 0;
  // Counts the hops upwards until an element has no parent. With two containers between the label
  // and the application, up is the first of them and the loop ends at 3; a chain that loops back
  // on itself would stop at the cap of 20 and fail the expectation.
  for (AxRef e = up; e && steps < 20; e = element(e->attribute("AXParent"))) ++steps;
  EXPECT_LT(steps, 20);
}

TEST_F(AtspiTest, HitTestFindsTheButtonOnScreen) {
  AxRef window;
  ASSERT_TRUE(testsupport::wait_until([&] { return (window = element(app->attribute("AXFocusedWindow"))) != nullptr; }));
  auto ok = find(window, "AXButton", "OK");
  ASSERT_TRUE(ok);
  auto pos = std::get<platform::Point>(ok->attribute("AXPosition"));
  auto size = std::get<platform::AxSize>(ok->attribute("AXSize"));
  EXPECT_GE(pos.x, 100);
  EXPECT_GE(pos.y, 100);
  EXPECT_GT(size.width, 10);
  // Aims at the centre, well away from the borders: a button at 150,200 of size 80 by 30 is probed
  // at 190,215.
  auto hit = ax->system_wide()->element_at({pos.x + size.width / 2, pos.y + size.height / 2});
  ASSERT_TRUE(hit);
  // The outer check says that the query worked, this one that it found an element. The empty point
  // further down needs both layers too: there the query succeeds and yields null.
  ASSERT_TRUE(*hit);
  EXPECT_TRUE((*hit)->same_as(*ok)) << text((*hit)->attribute("AXRole"));
  EXPECT_EQ((*hit)->pid(), probe->pid());
  // Nothing of any application lies there.
  auto nothing = ax->system_wide()->element_at({1800, 1000});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(AtspiTest, PressActionStatesAndStandardWindows) {
  AxRef window;
  ASSERT_TRUE(testsupport::wait_until([&] { return (window = element(app->attribute("AXFocusedWindow"))) != nullptr; }));
  EXPECT_EQ(text(window->attribute("AXSubrole")), "AXStandardWindow");
  EXPECT_EQ(window->attribute("AXModal"), AxValue(false));
  EXPECT_EQ(window->attribute("AXMinimized"), AxValue(false));
  auto ok = find(window, "AXButton", "OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->attribute("AXEnabled"), AxValue(true));

  auto actions = platform::desktop::atspi_actions();
  EXPECT_EQ(actions->perform(*ok, "AXPress"), platform::AxActionResult::done);
  // The result of perform is only the caller's side; the line printed by the program proves that
  // the button really reacted.
  EXPECT_TRUE(probe->wait_for("clicked OK"));
  EXPECT_EQ(actions->perform(*ok, "AXRaise"), platform::AxActionResult::no_such_action);
  // A label offers nothing to press, so the same action name that worked on the button is refused
  // here.
  EXPECT_EQ(actions->perform(*find(window, "AXStaticText", "Status"), "AXPress"),
            platform::AxActionResult::no_such_action);
}

// A plain TEST without the fixture, since SetUp would insist on a working session and a running
// program.
TEST(AtspiWithoutBus, IsUnusable) {
  testsupport::IsolatedEnv env;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  auto ax = platform::desktop::atspi_accessibility(platform::desktop::x11_desktop());
  // With no bus to reach, each query comes back empty rather than throwing.
  EXPECT_FALSE(ax->usable());
  EXPECT_FALSE(ax->system_wide());
  EXPECT_FALSE(ax->application(1));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
