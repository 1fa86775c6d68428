/*
 * Shows notifications through blocking D-Bus calls to the service that holds the notification
 * name, over one connection opened at first use. Sending goes from the connection to the service's
 * capabilities, which decide whether the body is escaped, and then to the Notify call; the
 * permission is simply whether the service is present. The mutex covers the connection attempt and
 * the remembered markup answer, and is not held during calls to the service.
 */
#include "platform/desktop/notifications.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/session_bus.h"

namespace platform::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// "&", "<" and ">" as entities, the rest as it stands.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
  // becomes "a&lt;b".
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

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
    // The body is plain text: a service that reads markup there gets it escaped. (The title is
    // never read as markup.)
    std::string t(title), b(renders_markup(bus) ? escape_markup(body) : std::string(body));
    // Both builders stay empty: no actions, no hints. g_variant_new takes their contents, so they
    // are not cleared here.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    // 0 replaces no earlier notification, and -1 leaves the expiry to the service. The call takes
    // over the floating argument tuple; the reply is ours to release.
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
    // One attempt in the notifier's life: if it fails, later calls find no bus at once instead of
    // trying again.
    if (!bus_ && !tried_) {
      tried_ = true;
      bus_ = connect_session_bus();
    }
    // Borrowed from bus_, which is not replaced once set, so the pointer holds as long as the
    // notifier.
    return bus_.get();
  }

  bool reachable() { return service_present(connection(), kService, timeout_ms()); }

  // Asked of the first service that answers; one that does not answer is taken to render
  // markup, so that no tag of someone else's text ever does.
  bool renders_markup(GDBusConnection* bus) {
    {
      // Released before the call below, so two threads may both ask; each then stores its own
      // answer.
      std::lock_guard lock(mutex_);
      if (markup_) return *markup_;
    }
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities", nullptr,
                                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(),
                                                   nullptr, &error);
    if (!result) {
      if (error) g_error_free(error);
      // Not remembered, so the next notification asks again.
      return true;
    }
    bool markup = false;
    GVariantIter* capabilities = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(result, "(as)", &capabilities);
    // "&s" lends a string inside the reply, which therefore has to outlive the loop; nothing is
    // freed per item.
    while (g_variant_iter_next(capabilities, "&s", &capability))
      if (std::string_view(capability) == "body-markup") markup = true;
    g_variant_iter_free(capabilities);
    g_variant_unref(result);
    std::lock_guard lock(mutex_);
    markup_ = markup;
    return markup;
  }

  const DbusNotifierSettings settings_;
  std::mutex mutex_;
  bool tried_ = false;
  std::optional<bool> markup_;
  BusConnection bus_;
};

}  // namespace

std::shared_ptr<Notifier> dbus_notifier(DbusNotifierSettings settings) {
  return std::make_shared<DbusNotifier>(std::move(settings));
}

}  // namespace platform::desktop
