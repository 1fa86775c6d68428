/*
 * Stands in for a notification service with fixed answers, so callers can hold a notifier that is
 * not null and handle refusal in the ordinary way.
 */
#include "platform/notifications.h"

namespace platform {
namespace {

class Unavailable final : public Notifier {
 public:
  NotificationPermission permission_state() override { return NotificationPermission::denied; }
  NotificationPermission request_permission() override { return NotificationPermission::denied; }
  core::Status notify(std::string_view, std::string_view) override {
    return core::fail(kNotificationsUnavailable);
  }
};

}  // namespace

std::string_view to_string(NotificationPermission permission) {
  switch (permission) {
    case NotificationPermission::granted:
      return "granted";
    case NotificationPermission::denied:
      return "denied";
    // Leaves the switch instead of returning, so the final return also covers a value outside the
    // three enumerators.
    case NotificationPermission::prompt:
      break;
  }
  return "prompt";
}

std::shared_ptr<Notifier> default_notifier() { return std::make_shared<Unavailable>(); }

}  // namespace platform
