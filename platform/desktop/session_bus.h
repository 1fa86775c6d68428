#pragma once
// The desktop session bus as the program uses it: a private connection to the bus that
// $DBUS_SESSION_BUS_ADDRESS names (never an autolaunched one: a session without a bus has
// none of its services either), and whether a service is there.

#include <gio/gio.h>

#include <memory>

namespace platform::desktop {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using BusConnection = std::unique_ptr<GDBusConnection, GObjectUnref>;

// Null when no bus is named or it does not accept us.
BusConnection connect_session_bus();

// True while `name` has an owner, or the bus would start one on the first call
// (activatable). False when the bus does not answer within `timeout_ms`.
bool service_present(GDBusConnection* bus, const char* name, int timeout_ms);

}  // namespace platform::desktop
