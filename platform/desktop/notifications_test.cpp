// The desktop notifier against a live notification service: a private dbus-daemon, and a fake
// org.freedesktop.Notifications served by this test process over GDBus.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/notifications.h"
#include "tests/support/env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::NotificationPermission;

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kService = "org.freedesktop.Notifications";

// A session bus of our own. Its own configuration, so service files installed on the machine
// (a real notification daemon) cannot make the name activatable.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& root) {
    const fs::path services = root / "services";
    fs::create_directories(services);
    const fs::path config = root / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << root.string()
                          << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    services_ = services;
    log_ = root / "bus.log";

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string config_arg = "--config-file=" + config.string();
    const std::string print_arg = "--print-address=" + std::to_string(fds[1]);
    std::vector<char*> argv = {const_cast<char*>(kDaemon), const_cast<char*>(config_arg.c_str()),
                               const_cast<char*>("--nofork"), const_cast<char*>("--nosyslog"),
                               const_cast<char*>(print_arg.c_str()), nullptr};
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::fcntl(fds[1], F_SETFD, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execv(kDaemon, argv.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    ::close(fds[1]);
    pid_ = pid;
    // The daemon prints its address and a line feed once it accepts clients.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (pid_ > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char ch;
      if (::read(fds[0], &ch, 1) != 1 || ch == '\n') break;
      line += ch;
    }
    ::close(fds[0]);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reaped(5s)) {
      ::kill(pid_, SIGKILL);
      reaped(5s);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  const fs::path& services() const { return services_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool reaped(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t pid_ = -1;
  std::string address_;
  fs::path services_, log_;
};

struct Shown {
  std::string app, summary, body;
  bool operator==(const Shown&) const = default;
  friend void PrintTo(const Shown& s, std::ostream* os) { *os << '{' << s.app << " | " << s.summary << " | " << s.body << '}'; }
};

// The notification service, on its own connection, answered from a main loop on a thread.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      error_ = error ? error->message : "no connection";
      if (error) g_error_free(error);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Calls are dispatched to the thread-default context at the time of registration.
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationService::on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0],
                                                &vtable, this, nullptr, &error);
    g_main_context_pop_thread_default(context_);
    if (!object_) {
      error_ = error ? error->message : "no object";
      if (error) g_error_free(error);
      return;
    }
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeNotificationService() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) {
      // Let the unregistration's pending callbacks run before the context goes.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_unref(context_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  // Empty once the object is served.
  const std::string& error() const { return error_; }

  // The bus answers RequestName and ReleaseName only after the change, so no wait is needed.
  bool own() { return name_call("RequestName", g_variant_new("(su)", kService, 4u /* do not queue */)) == 1; }
  bool release() { return name_call("ReleaseName", g_variant_new("(s)", kService)) == 1; }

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

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    if (g_strcmp0(method, "Notify") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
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
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back({app, summary, body});
      id = static_cast<guint32>(self->shown_.size());
    }
    // Recorded before the reply: once notify returns, the record is there.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  guint32 name_call(const char* method, GVariant* args) {
    GVariant* result = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!result) return 0;
    guint32 answer = 0;
    g_variant_get(result, "(u)", &answer);
    g_variant_unref(result);
    return answer;
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint object_ = 0;
  std::thread thread_;
  std::string error_;
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

// Points the session bus variable at the private bus for the notifier; put back afterwards.
class SessionAddress {
 public:
  explicit SessionAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionAddress() {
    if (saved_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  SessionAddress(const SessionAddress&) = delete;
  SessionAddress& operator=(const SessionAddress&) = delete;

 private:
  std::optional<std::string> saved_;
};

bool unavailable(const core::Status& sent) {
  return !sent && sent.error().rfind(platform::kNotificationsUnavailable, 0) == 0;
}

class DesktopNotifications : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    if (::access(kDaemon, X_OK) != 0) GTEST_SKIP() << "needs the package dbus-daemon";
  }
};

TEST_F(DesktopNotifications, FollowTheServiceOnALiveBus) {
  PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.log();
  SessionAddress session(bus.address());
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
  PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start: " << bus.log();
  SessionAddress session(bus.address());
  auto notifier = platform::desktop::dbus_notifier({.timeout = 3s});

  EXPECT_EQ(notifier->permission_state(), NotificationPermission::granted);
  // The service that fails to start leaves the notification unshown, and says so.
  auto sent = notifier->notify("Title", "Body");
  EXPECT_TRUE(unavailable(sent)) << (sent ? "sent" : sent.error());
}

}  // namespace
