#pragma once
// What the bridge script posts, and what is done with it: the handler checks where a message
// comes from, accept_metadata what it says, then records the linked state and the unread count,
// marks the settings as ever linked, emits the status and shows a notification for a new
// message when the rules allow. Anything that fails a check is dropped without a trace.
//
// A message is page text: it is measured before it is converted or parsed (2048 UTF-16 units,
// then 2048 bytes), and neither it nor what it says is ever logged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/notifications.h"
#include "shell/app.h"
#include "whatsapp_web/view.h"

namespace whatsapp_web {

inline constexpr std::size_t kMaxBody = 2048;
inline constexpr std::string_view kNewMessage = "New WhatsApp message";
inline constexpr std::string_view kMarkerNotSaved = "WhatsApp linked marker could not be persisted";

struct Notification {
  std::string sender;                  // 1 to 100 Unicode scalar values
  std::optional<std::string> preview;  // at most 160
};

struct Metadata {
  std::string nonce;
  bool linked = false;
  std::uint32_t unread = 0;  // below 10000
  std::optional<Notification> notification;
};

// The message's rules: one JSON object of at most kMaxBody bytes with exactly these keys
// (notification and preview optional, null meaning none), none repeated, each of its type.
core::Result<Metadata> parse_metadata(std::string_view body);

// The content checks and their effects, under the state lock; `origin` is the page's origin
// as the handler saw it.
void accept_metadata(const shell::AppHandle& app, const std::shared_ptr<platform::Notifier>& notifier,
                     std::string_view label, std::string_view origin, std::string_view body);

// The handler of the bridge in `view`: hears only the main frame of the WhatsApp Web origin in
// the bridge's world of that very view, and only a text body.
shell::MessageHandler metadata_handler(const shell::AppHandle& app, const ViewSettings& settings,
                                       const std::shared_ptr<shell::WebView>& view);

}  // namespace whatsapp_web
