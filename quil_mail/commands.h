#pragma once
// The mail commands: quil_mail_list, quil_mail_read, quil_mail_action, quil_mail_zun and
// quil_mail_send. Each entry makes its own checks, then does its work on the call's thread;
// work that throws gives the entry's fixed text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dispatch/command.h"
#include "quil_mail/records.h"

namespace quil_mail {

inline constexpr const char* kTaskInterrupted = "Mail task interrupted.";
inline constexpr const char* kSendInterrupted = "Mail send task interrupted. Check Sent before retrying.";
inline constexpr const char* kAgentInterrupted = "Local your agent task interrupted.";  // through agent_text
inline constexpr const char* kPressSend = "Press Send to approve this reply.";
inline constexpr const char* kWriteReply = "Write a reply first.";
inline constexpr const char* kReplyTooLarge = "Reply is too large.";
inline constexpr const char* kUnknownAction = "Unknown mail action.";

inline constexpr std::size_t kMaxReplyBytes = 1'000'000;

// The work of the commands.
// Every connected account's page of `folder`, from its cursor when `cursors` holds one for it.
MailPage list_mail(std::string_view folder, const std::optional<std::vector<MailCursor>>& cursors);
core::Result<std::vector<MailBody>> read_mail(std::string_view provider, std::string_view account, std::string_view id);
core::Result<bool> mail_action(std::string_view provider, std::string_view account, std::string_view id,
                               std::string_view action, std::optional<bool> flagged);
core::Result<bool> send_reply(std::string_view provider, std::string_view account, std::string_view id,
                              std::string_view body);

std::vector<dispatch::Command> commands();

}  // namespace quil_mail

namespace shell {

// An object {"provider", "account", "value"} (other keys ignored), or an array of exactly
// those three texts in that order.
template <>
struct FromJson<quil_mail::MailCursor> {
  static constexpr std::string_view kind = "mail cursor";
  static core::Result<quil_mail::MailCursor> read(const core::Json& v);
};

}  // namespace shell
