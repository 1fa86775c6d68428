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
#include "tests/support/bus_object.h"
#include "tests/support/dbus.h"
#include "tests/support/env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::NotificationPermission;

constexpr const char* kService = "org.freedesktop.Notifications";

struct Shown {
  std::string app, summary, body;
  bool operator==(const Shown&) const = default;
  friend void PrintTo(const Shown& s, std::ostream* os) { *os << '{' << s.app << " | " << s.summary << " | " << s.body << '}'; }
};

// The notification service, served by this process on the private bus.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::string& address)
      : object_(address, "/org/freedesktop/Notifications", kIntrospection,
                [this](const std::string& method, GVariant* parameters, std::string& error) {
                  return on_call(method, parameters, error);
                }) {}

  const std::string& error() const { return object_.error(); }
  bool own() { return object_.own(kService); }
  bool release() { return object_.release(kService); }

  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
      "</method></interface></node>";

  GVariant* on_call(const std::string& method, GVariant* parameters, std::string& error) {
    if (method != "Notify") {
      error = "unknown method " + method;
      return nullptr;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariant *actions = nullptr, *hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &expire);
    g_variant_unref(actions);
    g_variant_unref(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({app, summary, body});
      id = static_cast<guint32>(shown_.size());
    }
    // Recorded before the reply: once notify returns, the record is there.
    return g_variant_new("(u)", id);
  }

  std::mutex mutex_;
  std::vector<Shown> shown_;
  testsupport::BusObject object_;  // last: its thread may call on_call until it is gone
};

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
  FakeNotificationService service(bus.address());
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
