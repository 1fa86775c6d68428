// Inspection of a real GTK 3 program through AT-SPI and the X11 session, on a private Xvfb.

#include <gtest/gtest.h>

#include "computer_use/inspect.h"
#include "computer_use/input.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "platform/desktop/atspi.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/testing/fake_desktop.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"

namespace computer_use::mac {
namespace {

const core::Json* find_node(const core::Json& node, const std::string& key, const std::string& value) {
  if (node.contains(key) && node[key] == value) return &node;
  if (!node.contains("children")) return nullptr;
  for (const auto& c : node["children"])
    if (auto* hit = find_node(c, key, value)) return hit;
  return nullptr;
}

TEST(InspectionOnAtspi, FocusHitTestTreeAndTheFrontmostRule) {
  testsupport::IsolatedEnv env;
  testsupport::DesktopSession session;
  ASSERT_EQ(session.error(), "");
  auto behind = session.start_probe({"--geometry", "0,0,300,300", "--name", "probe-behind"});
  ASSERT_TRUE(behind) << session.error();
  auto front = session.start_probe({"--geometry", "600,100,320,320"});
  ASSERT_TRUE(front) << session.error();

  auto x11 = platform::desktop::x11_desktop();
  auto ax = platform::desktop::atspi_accessibility(x11);
  set_services({.accessibility = ax, .workspace = x11, .windows = x11, .cursor = x11,
                .permissions = std::make_shared<platform::FakePermissions>()});
  stop_now();
  ASSERT_TRUE(grant_trust(epoch()));

  core::Result<Focus> f = core::fail("not yet");
  ASSERT_TRUE(testsupport::wait_until([&] { return (f = focus()).has_value(); }, std::chrono::seconds(15)))
      << f.error();
  EXPECT_EQ(f->pid, front->pid());
  auto focused = Ax::facts(f->focused);
  EXPECT_EQ(focused.role, "AXTextField");
  EXPECT_EQ(focused.title, "Search");

  auto t = tree(kMaxDepth, epoch());
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["pid"], front->pid());
  EXPECT_EQ((*t)["windowId"], front->xid());
  auto* secret = find_node((*t)["window"], "subrole", "AXSecureTextField");
  ASSERT_TRUE(secret) << (*t).dump(1);
  EXPECT_EQ((*secret)["title"], kRedacted);
  EXPECT_EQ((*secret)["value"], kRedacted);
  auto* ok = find_node((*t)["window"], "title", "OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["role"], "AXButton");
  const auto& frame = (*ok)["frame"];
  ASSERT_TRUE(frame.is_object()) << ok->dump();

  const double cx = frame["x"].get<double>() + frame["width"].get<double>() / 2;
  const double cy = frame["y"].get<double>() + frame["height"].get<double>() / 2;
  auto c = inspect(AxAction{.kind = "click", .x = cx, .y = cy});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->target_chain.front(), (Facts{.role = "AXButton", .title = "OK"}));
  EXPECT_EQ(c->frame, frame);
  EXPECT_EQ(c->pid, front->pid());

  auto outside = inspect(AxAction{.kind = "click", .x = 150, .y = 40});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), kOutsideFrontmost);
  stop_now();
}

}  // namespace
}  // namespace computer_use::mac
