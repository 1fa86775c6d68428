/*
 * Turns front-end mail calls into Gmail and Graph requests. commands() ties each command name to
 * an entry function, which takes owned arguments and runs the work inside core::run_caught, so
 * that a throw becomes a fixed text while an ordinary failure keeps its own. The work gets
 * accounts and tokens from oauth, and what it lists or reads is redacted before it goes back. A
 * Gmail reply is assembled here from the stored message, while for Graph only the text is sent.
 */
#include "quil_mail/commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.h"
#include "core/tasks.h"
#include "core/text.h"
#include "oauth/store.h"
#include "oauth/tokens.h"
#include "quil_mail/pages.h"
#include "quil_mail/reply.h"
#include "quil_mail/request.h"
#include "quil_mail/summary.h"
#include "quil_mail/threads.h"
#include "workspace/workspace.h"

namespace quil_mail {
namespace {

using core::Json;

bool is_mail_provider(std::string_view provider) { return provider == kGoogle || provider == kMicrosoft; }

core::Result<MailPage> list_command(std::string folder, std::optional<std::vector<MailCursor>> cursors) {
  // Empty only when the work threw: list_mail has no failure result, since one account's trouble
  // goes into the page's errors.
  auto page = core::run_caught([&] { return list_mail(folder, cursors); });
  if (!page) return core::fail(kTaskInterrupted);
  return std::move(*page);
}

core::Result<std::vector<MailBody>> read_command(std::string provider, std::string account, std::string id) {
  // Two layers: the outer one is empty after a throw and takes the fixed text; the inner Result
  // carries read_mail's own failure, such as an HTTP 404, unchanged.
  return core::run_caught([&] { return read_mail(provider, account, id); }).value_or(core::fail(kTaskInterrupted));
}

core::Result<bool> action_command(std::string provider, std::string account, std::string id, std::string action,
                                  std::optional<bool> flagged) {
  return core::run_caught([&] { return mail_action(provider, account, id, action, flagged); })
      .value_or(core::fail(kTaskInterrupted));
}

core::Result<std::string> zun_command(std::string provider, std::string account, std::string id, std::string mode) {
  auto answer = core::run_caught([&] { return summarize_or_draft(provider, account, id, mode); });
  // This text holds the agent's name, so it goes through agent_text instead of being returned as
  // it stands.
  if (!answer) return core::fail(workspace::agent_text(kAgentInterrupted));
  return std::move(*answer);
}

core::Result<bool> send_command(std::string provider, std::string account, std::string id, std::string body,
                                bool confirmed) {
  // Approval comes first, so an unconfirmed reply gets this answer even when it is also blank or
  // too large.
  if (!confirmed) return core::fail(kPressSend);
  if (core::is_blank(body)) return core::fail(kWriteReply);
  // Counts bytes, not characters: 1,000,000 pass, 1,000,001 are refused.
  if (body.size() > kMaxReplyBytes) return core::fail(kReplyTooLarge);
  // The throw may come after the provider took the message, hence a text that differs from the
  // other commands' and asks for a look in Sent.
  return core::run_caught([&] { return send_reply(provider, account, id, body); })
      .value_or(core::fail(kSendInterrupted));
}

}  // namespace

MailPage list_mail(std::string_view folder, const std::optional<std::vector<MailCursor>>& cursors) {
  MailPage out;
  // Filled before any page is fetched, so an account whose page fails is still listed.
  for (auto& [provider, email] : oauth::connected_accounts()) out.accounts.emplace_back(provider, email);
  for (const auto& [provider, email] : out.accounts) {
    std::optional<std::string> cursor;
    if (cursors) {
      // The first exact match wins. An account without one starts at its first page, and a cursor
      // for an account that isn't connected is ignored.
      auto it = std::find_if(cursors->begin(), cursors->end(),
                             [&](const MailCursor& c) { return c.provider == provider && c.account == email; });
      if (it != cursors->end()) cursor = it->value;
    }
    auto p = page(provider, email, folder, cursor);
    if (!p) {
      out.errors.push_back(email + ": " + p.error());
      continue;
    }
    for (auto& m : p->messages) out.messages.push_back(std::move(m));
    if (!p->next.empty()) out.cursors.emplace_back(provider + ":" + email, std::move(p->next));
  }
  // Must stay ahead of the sort, which then orders by the dates the front end will see. Dates
  // compare as text, and '[' ranks above the digits, so a masked date lands ahead of the real
  // ones.
  for (auto& m : out.messages) m = redacted(std::move(m));
  std::stable_sort(out.messages.begin(), out.messages.end(),
                   [](const MailMessage& a, const MailMessage& b) { return a.date > b.date; });
  return out;
}

core::Result<std::vector<MailBody>> read_mail(std::string_view provider, std::string_view account, std::string_view id) {
  auto thread = TRY(read_thread(provider, account, id));
  // send_reply doesn't use this path: it needs the addresses and headers as they were before
  // redaction.
  for (auto& b : thread) b = redacted(std::move(b));
  return thread;
}

core::Result<bool> mail_action(std::string_view provider, std::string_view account, std::string_view id,
                               std::string_view action, std::optional<bool> flagged) {
  // Refused before oauth is touched, so an unknown provider costs no keychain read.
  if (!is_mail_provider(provider)) return core::fail(kUnsupportedProvider);
  TRY(oauth::require_scopes(provider, account, "mail"));
  const std::string token = TRY(oauth::access_token(provider, account));
  // An absent flag means "set it". Archiving ignores the value.
  const bool flag = flagged.value_or(true);
  // Comes after the scope check: an account without mail permission is told to reconnect even when
  // the action is unknown too.
  if (action != "archive" && action != "flag") return core::fail(kUnknownAction);
  if (provider == kGoogle) {
    // Gmail keeps both states as labels: archiving takes INBOX off, and flagging adds or removes
    // STARRED.
    const Json body = action == "archive" ? Json{{"removeLabelIds", Json::array({"INBOX"})}}
                                          : Json{{flag ? "addLabelIds" : "removeLabelIds", Json::array({"STARRED"})}};
    TRY(request("POST", gmail_url("/gmail/v1/users/me/messages/" + segment(id) + "/modify"), token, body));
  } else if (action == "archive") {
    TRY(request("POST", graph_url("/v1.0/me/messages/" + segment(id) + "/move"), token,
                Json{{"destinationId", "archive"}}));
  } else {
    TRY(request("PATCH", graph_url("/v1.0/me/messages/" + segment(id)), token,
                Json{{"flag", {{"flagStatus", flag ? "flagged" : "notFlagged"}}}}));
  }
  return true;
}

core::Result<bool> send_reply(std::string_view provider, std::string_view account, std::string_view id,
                              std::string_view body) {
  if (!is_mail_provider(provider)) return core::fail(kUnsupportedProvider);
  TRY(oauth::require_scopes(provider, account, "mail"));
  const std::string token = TRY(oauth::access_token(provider, account));
  // Graph works out recipients, subject and threading from the message id in the path, so only the
  // text goes along.
  if (provider == kMicrosoft) {
    const Json reply = {{"message", {{"body", {{"contentType", "Text"}, {"content", std::string(body)}}}}}};
    TRY(request("POST", graph_url("/v1.0/me/messages/" + segment(id) + "/reply"), token, reply));
    return true;
  }
  // The addresses and threading headers come from the message as the provider holds it,
  // never from the front end.
  const MailBody answered = TRY(read_one(provider, account, id, token));
  ReplyHeaders headers;
  headers.subject = reply_subject(answered.message.subject);
  // clean_header fails on a line break, which could otherwise start a header of its own. TRY then
  // leaves before the send request.
  headers.from = TRY(clean_header(account));
  headers.to = TRY(clean_header(answered.reply_to));
  // Without an id there is nothing to thread on, so references are left out as well.
  if (!answered.message_id.empty()) {
    headers.message_id = TRY(clean_header(answered.message_id));
    headers.references = TRY(clean_header(answered.references));
    TRY(clean_header(answered.message_id));
  }
  // Gmail takes the whole message as one base64url text; threadId files the reply in the same
  // conversation.
  const Json send = {{"raw", core::base64url_unpadded(reply_message(headers, body))},
                     {"threadId", answered.message.thread_id}};
  TRY(request("POST", gmail_url("/gmail/v1/users/me/messages/send"), token, send));
  return true;
}

// The args stand in the order of the entry's parameters. Several are neighbouring strings, so a
// swapped pair would still compile.
std::vector<dispatch::Command> commands() {
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("quil_mail_list", &list_command, dispatch::arg<std::string>("folder"),
                                   dispatch::arg<std::optional<std::vector<MailCursor>>>("cursors")));
  rows.push_back(dispatch::command("quil_mail_read", &read_command, dispatch::arg<std::string>("provider"),
                                   dispatch::arg<std::string>("account"), dispatch::arg<std::string>("id")));
  rows.push_back(dispatch::command(
      "quil_mail_action", &action_command, dispatch::arg<std::string>("provider"), dispatch::arg<std::string>("account"),
      dispatch::arg<std::string>("id"), dispatch::arg<std::string>("action"),
      dispatch::arg<std::optional<bool>>("flagged")));
  rows.push_back(dispatch::command("quil_mail_zun", &zun_command, dispatch::arg<std::string>("provider"),
                                   dispatch::arg<std::string>("account"), dispatch::arg<std::string>("id"),
                                   dispatch::arg<std::string>("mode")));
  rows.push_back(dispatch::command(
      "quil_mail_send", &send_command, dispatch::arg<std::string>("provider"), dispatch::arg<std::string>("account"),
      dispatch::arg<std::string>("id"), dispatch::arg<std::string>("body"), dispatch::arg<bool>("confirmed")));
  return rows;
}

}  // namespace quil_mail

namespace shell {

core::Result<quil_mail::MailCursor> FromJson<quil_mail::MailCursor>::read(const core::Json& v) {
  quil_mail::MailCursor cursor;
  // Runs parallel to kNames: index i must mean the same field in both, and the array form relies
  // on this order too.
  std::string* fields[] = {&cursor.provider, &cursor.account, &cursor.value};
  constexpr const char* kNames[] = {"provider", "account", "value"};
  if (v.is_array()) {
    if (v.size() != 3) return core::fail(fmt::format("invalid length {}, expected a mail cursor of 3 texts", v.size()));
    for (std::size_t i = 0; i < 3; ++i) *fields[i] = TRY(FromJson<std::string>::read(v[i]));
    return cursor;
  }
  if (!v.is_object()) return core::fail(type_mismatch(v, "a mail cursor"));
  // Looks the names up in order, so with several missing the error names the first. A key that is
  // present but not a string fails in the string reader instead.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto it = v.find(kNames[i]);
    if (it == v.end()) return core::fail(fmt::format("missing field `{}`", kNames[i]));
    *fields[i] = TRY(FromJson<std::string>::read(*it));
  }
  return cursor;
}

}  // namespace shell
