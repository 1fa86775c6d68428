#pragma once
// "notification": the user's permission for notifications, and showing one, over the
// platform's notification service.

#include <memory>

#include "platform/notifications.h"
#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr const char* kNotificationName = "notification";

class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::shared_ptr<platform::Notifier> notifier);

  std::string name() const override;
  core::Status start(AppHandle& app) override;
  // is_permission_granted: true, false, or null while the user has not answered.
  // permission_state, check_permissions, request_permission: "granted", "denied" or "prompt".
  // notify, show {"title": text, "body": optional text}: null once shown.
  // Actions, channels, listeners and the lists of shown notifications are not offered.
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;

 private:
  std::shared_ptr<platform::Notifier> notifier_;
};

}  // namespace shell::plugins
