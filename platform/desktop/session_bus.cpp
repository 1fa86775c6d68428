/*
 * Opens the connection to the session bus and tells whether a named service can be reached on it.
 * Presence takes up to two blocking questions to the bus daemon itself, so asking does not start
 * the service. A question that fails counts as "no", and its error text is dropped.
 */
#include "platform/desktop/session_bus.h"

namespace platform::desktop {
namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The reply of one call to the bus itself, or null.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
                  int timeout_ms) {
  GError* error = nullptr;
  // Takes over args when they are floating, as g_variant_new returns them; the caller releases the
  // reply.
  GVariant* result = g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, method, args,
                                                 G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                 timeout_ms, nullptr, &error);
  if (error) g_error_free(error);
  return result;
}

bool owned(GDBusConnection* bus, const char* name, int timeout_ms) {
  GVariant* result = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", name), "(b)", timeout_ms);
  if (!result) return false;
  gboolean yes = FALSE;
  g_variant_get(result, "(b)", &yes);
  g_variant_unref(result);
  return yes;
}

bool activatable(GDBusConnection* bus, const char* name, int timeout_ms) {
  GVariant* result = ask_bus(bus, "ListActivatableNames", nullptr, "(as)", timeout_ms);
  if (!result) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(result, "(as)", &names);
  const gchar* each = nullptr;
  // Each string is borrowed from the reply, so the reply is released after the loop.
  while (g_variant_iter_next(names, "&s", &each))
    if (g_strcmp0(each, name) == 0) found = true;
  g_variant_iter_free(names);
  g_variant_unref(result);
  return found;
}

}  // namespace

BusConnection connect_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as no bus, like an unset one.
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the daemon, without which the bus would not
  // route calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return BusConnection(bus);
}

bool service_present(GDBusConnection* bus, const char* name, int timeout_ms) {
  // A running service answers the first question; the second is asked only if that fails, so an
  // unresponsive bus can cost twice the timeout.
  return bus && (owned(bus, name, timeout_ms) || activatable(bus, name, timeout_ms));
}

}  // namespace platform::desktop
