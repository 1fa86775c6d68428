// The desktop notifier against a live notification service: a private dbus-daemon, and a fake
// org.freedesktop.Notifications served by this test process over GDBus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/notifications.h"
#include "tests/support/dbus.h"
#include "tests/support/env.h"
#include "tests/support/notification_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::NotificationPermission;

using testsupport::FakeNotificationService;
using Shown = FakeNotificationService::Shown;

bool unavailable(const core::Status& sent) {
  return !sent && sent.error().rfind(platform::kNotificationsUnavailable, 0) == 0;
}

class DesktopNotifications : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    if (::access(testsupport::kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "needs the package dbus-daemon";
  }
};

TEST_F(DesktopNotifications, FollowTheServiceOnALiveBus) {
  testsupport::PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.log();
  testsupport::SessionAddress session(bus.address());
  // A service that shows bodies as they stand.
  FakeNotificationService service(bus.address(), std::vector<std::string>{"body"});
  ASSERT_EQ(service.error(), "");
  auto notifier = platform::desktop::dbus_notifier({.app_name = "Tolvek Test", .timeout = 3s});

  // A bus without the service is no desktop that shows notifications.
  EXPECT_EQ(notifier->permission_state(), NotificationPermission::denied);
  EXPECT_TRUE(unavailable(notifier->notify("early", "early")));

  ASSERT_TRUE(service.own());
  EXPECT_EQ(notifier->permission_state(), NotificationPermission::granted);
  EXPECT_EQ(notifier->request_permission(), NotificationPermission::granted);
  auto sent = notifier->notify("Title", "Body");
  EXPECT_TRUE(sent) << sent.error();
  // Views into longer text: only the viewed characters may go out.
  const std::string longer = "Zoë: 3 new\nmessages<b>TAIL";
  const std::string_view view = std::string_view(longer).substr(0, longer.size() - 4);
  const auto colon = view.find(':');
  sent = notifier->notify(view.substr(0, colon), view.substr(colon + 1));
  EXPECT_TRUE(sent) << sent.error();
  EXPECT_EQ(service.shown(), (std::vector<Shown>{{"Tolvek Test", "Title", "Body"},
                                                 {"Tolvek Test", "Zoë", " 3 new\nmessages<b>"}}));

  ASSERT_TRUE(service.release());
  EXPECT_EQ(notifier->permission_state(), NotificationPermission::denied);
  EXPECT_EQ(notifier->request_permission(), NotificationPermission::denied);
  sent = notifier->notify("late", "late");
  EXPECT_TRUE(unavailable(sent)) << (sent ? "sent" : sent.error());
  EXPECT_EQ(service.shown().size(), 2u);
}

TEST_F(DesktopNotifications, BodiesArePlainTextWhereTheServiceCouldRenderMarkup) {
  testsupport::PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.log();
  testsupport::SessionAddress session(bus.address());
  // Renders markup, and one that does not say: both get the text escaped; the title never.
  for (const auto& capabilities :
       {std::optional<std::vector<std::string>>({"body", "body-markup"}), std::optional<std::vector<std::string>>()}) {
    FakeNotificationService service(bus.address(), capabilities);
    ASSERT_EQ(service.error(), "");
    ASSERT_TRUE(service.own());
    auto notifier = platform::desktop::dbus_notifier({.app_name = "T", .timeout = 3s});
    auto sent = notifier->notify("Ada <a&b>", "<a href='x'>Tom & Jerry</a> 1 > 0");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(service.shown(),
              (std::vector<Shown>{{"T", "Ada <a&b>", "&lt;a href='x'&gt;Tom &amp; Jerry&lt;/a&gt; 1 &gt; 0"}}));
    ASSERT_TRUE(service.release());
  }
}

TEST_F(DesktopNotifications, AServiceTheBusWouldStartCountsAsPresent) {
  // Written before the daemon starts, which reads its service folder then.
  const fs::path services = env.root() / "services";
  fs::create_directories(services);
  std::ofstream(services / "org.freedesktop.Notifications.service")
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
  testsupport::PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.log();
  testsupport::SessionAddress session(bus.address());
  auto notifier = platform::desktop::dbus_notifier({.timeout = 3s});

  EXPECT_EQ(notifier->permission_state(), NotificationPermission::granted);
  // The service that fails to start leaves the notification unshown, and says so.
  auto sent = notifier->notify("Title", "Body");
  EXPECT_TRUE(unavailable(sent)) << (sent ? "sent" : sent.error());
}

}  // namespace
