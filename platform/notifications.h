#pragma once
// Desktop notifications: the user's permission for them, and showing one.

#include <memory>
#include <string_view>

#include "core/result.h"

namespace platform {

enum class NotificationPermission { granted, denied, prompt };

// "granted", "denied", "prompt"
std::string_view to_string(NotificationPermission permission);

class Notifier {
 public:
  virtual ~Notifier() = default;
  // The current answer, without asking the user.
  virtual NotificationPermission permission_state() = 0;
  // Asks the user when the answer is still open; may block while the system asks.
  virtual NotificationPermission request_permission() = 0;
  virtual core::Status notify(std::string_view title, std::string_view body) = 0;
};

inline constexpr const char* kNotificationsUnavailable = "notifications are unavailable";

// No notification service is reached yet: permission is "denied" and every notification
// fails with kNotificationsUnavailable.
std::shared_ptr<Notifier> default_notifier();

}  // namespace platform
