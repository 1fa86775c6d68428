#pragma once
// One message, or the whole conversation it belongs to, as MailBody records: Gmail's MIME
// parts (with text bodies that Gmail keeps as attachments fetched), Graph's messages, and
// their HTML as plain text.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "quil_mail/records.h"

namespace quil_mail {

inline constexpr const char* kInvalidConversationPage = "Invalid mail conversation page.";
inline constexpr const char* kInvalidConversationOrigin = "Invalid mail conversation page origin.";
inline constexpr const char* kInvalidHeader = "Message contains an invalid mail header.";

// Pages of a Graph conversation followed at most; a conversation still going on after them
// is refused as an invalid page.
inline constexpr int kMaxConversationPages = 100;

// The message's conversation, never empty: Gmail's thread in its own order, Graph's
// conversation earliest first. Checks the mail scope and gets the token first.
core::Result<std::vector<MailBody>> read_thread(std::string_view provider, std::string_view account,
                                                std::string_view id);

// The one message, threading headers included.
core::Result<MailBody> read_one(std::string_view provider, std::string_view account, std::string_view id,
                                const std::string& token);

// How deep Gmail's parts may nest below the payload; a deeper message is an answer that
// cannot be read (kUnreadable), not one walked as deep as it goes.
inline constexpr int kMaxMimeDepth = 32;

// kUnreadable for parts nested past kMaxMimeDepth.
core::Result<MailBody> gmail_body(const core::Json& message, std::string_view account);
MailBody graph_body(const core::Json& message, std::string_view account);

// Walks a Gmail payload part and its sub-parts (not those of an attachment); kUnreadable past
// kMaxMimeDepth.
core::Status mime_parts(const core::Json& part, std::vector<std::string>& plain, std::vector<std::string>& html,
                        std::vector<Attachment>& attachments);

// Fetches the data of text parts that Gmail stores as attachments into the part, in place;
// kUnreadable past kMaxMimeDepth, before anything is fetched.
core::Status hydrate_gmail_text(core::Json& part, std::string_view message_id, const std::string& token);

// The value unchanged, or kInvalidHeader when it holds CR, LF or NUL.
core::Result<std::string> clean_header(std::string_view value);

}  // namespace quil_mail
