/*
 * Answers the page's notification commands from the platform's notifier. The permission state is
 * read and answered directly in invoke; requesting permission and showing a notification go
 * through detail::answer_off_main, with the arguments checked before that. A command that matches
 * none of the names is rejected as unavailable.
 */
#include "shell/plugins/notification.h"

#include <optional>
#include <string>
#include <utility>

#include "shell/args.h"
#include "shell/plugins/common.h"

namespace shell::plugins {

NotificationPlugin::NotificationPlugin(std::shared_ptr<platform::Notifier> notifier)
    : notifier_(std::move(notifier)) {}

std::string NotificationPlugin::name() const { return kNotificationName; }

core::Status NotificationPlugin::start(AppHandle&) { return {}; }

void NotificationPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  using platform::NotificationPermission;
  if (command == "is_permission_granted") {
    // Each of the three cases returns, so none of these states runs on into the command checks
    // below.
    switch (notifier_->permission_state()) {
      case NotificationPermission::granted:
        return call.reply.resolve(true);
      case NotificationPermission::denied:
        return call.reply.resolve(false);
      case NotificationPermission::prompt:
        return call.reply.resolve(nullptr);
    }
  }
  if (command == "permission_state" || command == "check_permissions")
    return call.reply.resolve(std::string(platform::to_string(notifier_->permission_state())));
  // Asking the user and showing may wait on the desktop's notification service.
  if (command == "request_permission")
    return detail::answer_off_main(call.reply, [notifier = notifier_]() -> core::Result<core::Json> {
      return std::string(platform::to_string(notifier->request_permission()));
    });
  if (command == "notify" || command == "show") {
    auto title = read_arg<std::string>(call, "title", command);
    if (!title) return call.reply.reject(title.error());
    auto body = read_arg<std::optional<std::string>>(call, "body", command);
    if (!body) return call.reply.reject(body.error());
    // The task owns what it needs: a share of the notifier and its own title and body, not `this`.
    // A missing body becomes an empty text.
    return detail::answer_off_main(
        call.reply, [notifier = notifier_, title = std::move(*title),
                     body = body->value_or("")]() -> core::Result<core::Json> {
          // A failure of notify leaves through TRY as the error result.
          TRY(notifier->notify(title, body));
          return core::Json(nullptr);
        });
  }
  detail::reject_unavailable(call.reply, kNotificationName, command, " on this system");
}

}  // namespace shell::plugins
