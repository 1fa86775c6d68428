#pragma once
// The mail records that cross the command boundary, in their JSON forms (keys in the order
// written here), and their redaction for the front end.

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace quil_mail {

inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kMicrosoft = "microsoft";

// One entry of a message list.
struct MailMessage {
  std::string id;
  std::string thread_id;  // Gmail's thread id, Graph's conversation id
  std::string provider;
  std::string account;
  std::string from;
  std::string to;
  std::string subject;
  std::string preview;
  std::string date;
  bool unread = false;
  bool flagged = false;
};

// The place to go on from for one account: Gmail's page token, or Graph's whole next link.
struct MailCursor {
  std::string provider;
  std::string account;
  std::string value;
};

struct MailPage {
  std::vector<std::pair<std::string, std::string>> accounts;  // (provider, email)
  std::vector<MailMessage> messages;
  std::vector<std::pair<std::string, std::string>> cursors;  // ("provider:email", cursor)
  std::vector<std::string> errors;
};

// Gmail: the file name and a whole size; Graph: copies of the members (null when missing).
struct Attachment {
  core::Json name;
  core::Json size;
};

// One message of a conversation, with its text.
struct MailBody {
  MailMessage message;
  std::string body;
  std::string reply_to;
  std::string message_id;
  std::string references;
  std::vector<Attachment> attachments;
};

void to_json(core::OrderedJson& out, const MailMessage& m);
void to_json(core::OrderedJson& out, const MailPage& page);
void to_json(core::OrderedJson& out, const MailBody& body);

// The texts the front end sees, masked: from, to, subject, preview, date.
MailMessage redacted(MailMessage m);
// The message and the body, reply address and attachment names masked; the threading
// headers emptied, so they never leave the native side.
MailBody redacted(MailBody b);

}  // namespace quil_mail
