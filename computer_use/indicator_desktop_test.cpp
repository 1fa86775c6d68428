// The real Stop indicator and the whole road of an action on a private desktop: Xvfb, the
// accessibility bus, the GTK 3 test program, XTEST, and GTK 4 in this process for the panels.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "computer_use/control_fixture.h"
#include "computer_use/inspect.h"
#include "computer_use/input.h"
#include "computer_use/overlay.h"
#include "platform/desktop/app_launcher.h"
#include "platform/desktop/atspi.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/desktop/x11_input.h"
#include "platform/screen_permissions.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/stop_indicator.h"
#include "tests/support/desktop_session.h"

// GTK's own start-up allocations live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-4\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\n"
         "leak:libEGL\nleak:libGL\nleak:libgallium\nleak:libpango\nleak:libharfbuzz\nleak:libatk\n";
}

namespace computer_use {
namespace {

using platform::Rect;

// Mapped override-redirect windows on the display, as the X server has them.
std::vector<Rect> override_redirect_windows(const std::string& display) {
  std::vector<Rect> out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return out;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
      auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
      if (attributes && geometry && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
        out.push_back({double(geometry->x), double(geometry->y), double(geometry->width), double(geometry->height)});
      free(attributes);
      free(geometry);
    }
    free(tree);
  }
  xcb_disconnect(c);
  return out;
}

class RealIndicator : public testing::ControlTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(session.error(), "");
    // GTK keeps the display it opened first for the life of the process.
    if (GdkDisplay* open = gdk_display_get_default(); open && session.display() != gdk_display_get_name(open))
      GTEST_SKIP() << "GTK opened another display earlier in this process; run each test alone";
    // Software drawing and no GL probe: a GL driver loaded and unloaded again leaves leaks no
    // one can name.
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GDK_DEBUG", "gl-disable", 1);
    ::setenv("GTK_A11Y", "none", 1);  // our panels stay out of the accessibility tree
    ASSERT_TRUE(gtk_init_check()) << "GTK cannot open " << session.display();
    testing::ControlTest::SetUp();
    auto ax = platform::desktop::atspi_accessibility(x11);
    set_services({.accessibility = ax, .workspace = x11, .windows = x11, .cursor = x11,
                  .permissions = platform::permissions_of(ax, x11), .input = xtest,
                  .launcher = platform::desktop::desktop_app_launcher(x11), .capture = x11,
                  .indicator = shell::gtk_stop_indicator()});
    set_timing({});
  }
  // Both loops of this thread: GTK's and the main-thread queue.
  void pump_all() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    pump();
  }
  bool settle(const std::function<bool()>& done) {
    return testsupport::wait_until([&] {
      pump_all();
      return done();
    });
  }
  void click(platform::Point at) {
    for (int type : {mac::kMouseMoved, mac::kLeftDown, mac::kLeftUp})
      ASSERT_TRUE(xtest->post(platform::MouseEvent{.type = type, .click_state = type == mac::kMouseMoved ? 0 : 1,
                                                   .at = at}));
  }
  // The registry lists an application once the test program has registered.
  void grant() {
    ASSERT_TRUE(testsupport::wait_until([] {
      auto p = mac::permissions(false, false);
      return p.accessibility && p.screen_capture;
    }, std::chrono::seconds(15)));
    auto granted = call("computer_use_set_trust", {{"trustedFlag", true}});
    ASSERT_TRUE(granted.ok) << granted.value;
  }
  static Rect centre_of(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2, 0, 0}; }

  testsupport::DesktopSession session;
  std::shared_ptr<platform::desktop::X11Desktop> x11 = platform::desktop::x11_desktop();
  std::shared_ptr<platform::SyntheticInput> xtest = platform::desktop::x11_input();
};

TEST_F(RealIndicator, PanelsAboveEverythingTheStripsLetClicksThroughTheButtonStops) {
  auto probe = session.start_probe({"--geometry", "0,0,400,300"});
  ASSERT_TRUE(probe) << session.error();
  ASSERT_NO_FATAL_FAILURE(grant());
  const auto expected = overlay::panel_frames({0, 0, 1920, 1080});
  std::vector<Rect> shown;
  EXPECT_TRUE(settle([&] { return (shown = override_redirect_windows(session.display())).size() == 5; }));
  for (const auto& frame : expected) EXPECT_NE(std::ranges::find(shown, frame), shown.end()) << frame.x << "," << frame.y;

  // The left strip lies over the test program's pad: the click reaches the pad.
  click({2, 250});
  EXPECT_TRUE(probe->wait_for("press button=1 count=1 x=2 y=250"));
  EXPECT_TRUE(trusted());

  const auto button = centre_of(expected.back());
  click({button.x, button.y});
  EXPECT_TRUE(settle([&] { return !trusted() && override_redirect_windows(session.display()).empty(); }));
  EXPECT_EQ(records().back(), "session/stopped");
}

TEST_F(RealIndicator, TheWholeRoadOfAConfirmedTypedAction) {
  auto probe = session.start_probe({"--geometry", "200,200,400,300"});
  ASSERT_TRUE(probe) << session.error();
  ASSERT_NO_FATAL_FAILURE(grant());
  EXPECT_TRUE(settle([&] { return override_redirect_windows(session.display()).size() == 5; }));

  const core::Json typing = {{"kind", "type"}, {"text", "Grüße"}};
  shelltest::Outcome asked;
  // The accessibility bus may need a moment to report the new program's focus.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        asked = call("computer_use_ax_run", {{"action", typing}});
        if (!asked.ok) (void)call("computer_use_cancel");
        return asked.ok;
      },
      std::chrono::seconds(15)))
      << asked.value;
  EXPECT_EQ(asked.value["needsConfirm"], true);
  auto done = call("computer_use_confirm", {{"stepId", asked.value["pendingId"]}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_TRUE(probe->wait_for("text Search=Grüße"));
  auto context = mac::inspect({.kind = "type", .text = "x"});
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(mac::Ax::string(context->target, "AXValue"), "Grüße");
  auto all = records();
  const auto last_request = std::find(all.rbegin(), all.rend(), "action/requested").base() - 1;
  EXPECT_EQ(std::vector<std::string>(last_request, all.end()),
            (std::vector<std::string>{"action/requested", "confirmation/requested", "confirmation/attempted",
                                      "type/started", "type/completed"}));

  const auto button = centre_of(overlay::panel_frames({0, 0, 1920, 1080}).back());
  click({button.x, button.y});
  EXPECT_TRUE(settle([&] { return !trusted() && override_redirect_windows(session.display()).empty(); }));
  EXPECT_EQ(records().back(), "session/stopped");
}

}  // namespace
}  // namespace computer_use
