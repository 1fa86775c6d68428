#include "platform/desktop/notifications.h"

#include <gio/gio.h>

#include <mutex>
#include <string>

namespace platform::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(DbusNotifierSettings settings) : settings_(std::move(settings)) {}
  ~DbusNotifier() override {
    if (bus_) g_object_unref(bus_);
  }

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
      // No autolaunch: a desktop without a session bus has no notification service either.
      const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
      if (address && *address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) g_error_free(error);
      }
    }
    return bus_;
  }

  bool reachable() {
    GDBusConnection* bus = connection();
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(),
        nullptr, &error);
    if (!result) {
      if (error) g_error_free(error);
      return false;
    }
    gboolean owned = FALSE;
    g_variant_get(result, "(b)", &owned);
    g_variant_unref(result);
    return owned || activatable(bus);
  }

  // A service the bus starts on the first call counts as present.
  bool activatable(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms(), nullptr, &error);
    if (!result) {
      if (error) g_error_free(error);
      return false;
    }
    bool found = false;
    GVariantIter* names = nullptr;
    g_variant_get(result, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name))
      if (g_strcmp0(name, kService) == 0) found = true;
    g_variant_iter_free(names);
    g_variant_unref(result);
    return found;
  }

  const DbusNotifierSettings settings_;
  std::mutex mutex_;
  bool tried_ = false;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<Notifier> dbus_notifier(DbusNotifierSettings settings) {
  return std::make_shared<DbusNotifier>(std::move(settings));
}

}  // namespace platform::desktop
