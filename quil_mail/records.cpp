/*
 * Turns mail records into JSON with a fixed key order, and makes redacted copies by passing their
 * free text through redact_mail_text.
 */
#include "quil_mail/records.h"

#include "quil_mail/redact.h"

namespace quil_mail {

void to_json(core::OrderedJson& out, const MailMessage& m) {
  out = core::OrderedJson::object();
  out["id"] = m.id;
  out["threadId"] = m.thread_id;
  out["provider"] = m.provider;
  out["account"] = m.account;
  out["from"] = m.from;
  out["to"] = m.to;
  out["subject"] = m.subject;
  out["preview"] = m.preview;
  out["date"] = m.date;
  out["unread"] = m.unread;
  out["flagged"] = m.flagged;
}

void to_json(core::OrderedJson& out, const MailPage& page) {
  out = core::OrderedJson::object();
  // Set to an empty array first, so that no accounts gives [] and not null. The reference is done
  // with before the next key is added, as an insertion can move the members of an ordered object.
  auto& accounts = out["accounts"] = core::OrderedJson::array();
  for (const auto& [provider, email] : page.accounts) accounts.push_back({{"provider", provider}, {"email", email}});
  out["messages"] = page.messages;
  auto& cursors = out["cursors"] = core::OrderedJson::object();
  for (const auto& [key, value] : page.cursors) cursors[key] = value;
  out["errors"] = page.errors;
}

void to_json(core::OrderedJson& out, const MailBody& b) {
  out = core::OrderedJson::object();
  out["message"] = b.message;
  out["body"] = b.body;
  out["replyTo"] = b.reply_to;
  out["messageId"] = b.message_id;
  out["references"] = b.references;
  auto& attachments = out["attachments"] = core::OrderedJson::array();
  for (const auto& a : b.attachments)
    attachments.push_back({{"name", core::to_ordered(a.name)}, {"size", core::to_ordered(a.size)}});
}

MailMessage redacted(MailMessage m) {
  // The id, thread id, provider and account stay as they are.
  for (std::string* text : {&m.from, &m.to, &m.subject, &m.preview, &m.date}) *text = redact_mail_text(*text);
  return m;
}

MailBody redacted(MailBody b) {
  b.message = redacted(std::move(b.message));
  b.body = redact_mail_text(b.body);
  b.reply_to = redact_mail_text(b.reply_to);
  for (auto& a : b.attachments)
    if (a.name.is_string()) a.name = redact_mail_text(a.name.get<std::string>());
  // These two are emptied rather than redacted, so nothing of them is left in the copy.
  b.message_id.clear();
  b.references.clear();
  return b;
}

}  // namespace quil_mail
