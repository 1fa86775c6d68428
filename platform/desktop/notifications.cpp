#include "platform/desktop/notifications.h"

#include <mutex>
#include <string>

#include "platform/desktop/session_bus.h"

namespace platform::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(DbusNotifierSettings settings) : settings_(std::move(settings)) {}

  NotificationPermission permission_state() override {
    return reachable() ? NotificationPermission::granted : NotificationPermission::denied;
  }
  // The desktop has no question to ask: the answer is the current one.
  NotificationPermission request_permission() override { return permission_state(); }

  core::Status notify(std::string_view title, std::string_view body) override {
    GDBusConnection* bus = connection();
    if (!bus) return core::fail(kNotificationsUnavailable);
    std::string t(title), b(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        bus, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", settings_.app_name.c_str(), 0u, "", t.c_str(), b.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(), nullptr, &error);
    if (!result) {
      std::string why = error ? error->message : "no answer";
      if (error) g_error_free(error);
      return core::fail(std::string(kNotificationsUnavailable) + ": " + why);
    }
    g_variant_unref(result);
    return {};
  }

 private:
  int timeout_ms() const { return static_cast<int>(settings_.timeout.count()); }

  GDBusConnection* connection() {
    std::lock_guard lock(mutex_);
    if (!bus_ && !tried_) {
      tried_ = true;
      bus_ = connect_session_bus();
    }
    return bus_.get();
  }

  bool reachable() { return service_present(connection(), kService, timeout_ms()); }

  const DbusNotifierSettings settings_;
  std::mutex mutex_;
  bool tried_ = false;
  BusConnection bus_;
};

}  // namespace

std::shared_ptr<Notifier> dbus_notifier(DbusNotifierSettings settings) {
  return std::make_shared<DbusNotifier>(std::move(settings));
}

}  // namespace platform::desktop
