#pragma once
// Notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). The desktop asks nobody: the permission is "granted" while the service
// answers and "denied" while it does not.

#include <chrono>
#include <memory>

#include "platform/notifications.h"

namespace platform::desktop {

struct DbusNotifierSettings {
  std::string app_name = "TolvekOS";
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // each bus call
};

// Connects lazily on first use, to $DBUS_SESSION_BUS_ADDRESS. notify fails with
// kNotificationsUnavailable when no bus or service answers. The body is sent as plain text:
// with "&", "<" and ">" escaped when the service renders markup in bodies ("body-markup") or
// does not say.
std::shared_ptr<Notifier> dbus_notifier(DbusNotifierSettings settings = {});

}  // namespace platform::desktop
