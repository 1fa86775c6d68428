#pragma once
// The Mac's Messages database, read in place and read-only: the chat list, the messages of a
// chat, the texts of messages (plain or kept in an attributed-string blob) and the dates.
// Every text that leaves here is redacted. One connection per command call, on its thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace imessage {

inline constexpr const char* kCannotOpen =
    "Messages cannot read chat.db. Enable Full Disk Access for this app in System Settings, then quit and reopen it.";
inline constexpr const char* kBusy = "Messages database is busy";
inline constexpr const char* kSchemaUnsupported = "This Messages database schema is not supported";
inline constexpr const char* kCannotReadConversation = "Cannot read Messages conversation";
inline constexpr const char* kInvalidConversation = "Invalid Messages conversation";
inline constexpr const char* kCannotReadRecipients = "Cannot read Messages recipients";
inline constexpr const char* kCannotReadThread = "Cannot read Messages thread";
inline constexpr const char* kCannotReadMessage = "Cannot read Messages message";
inline constexpr const char* kInvalidMessage = "Invalid message";
inline constexpr const char* kSelectConversation = "Select an existing iMessage conversation";
inline constexpr const char* kPlaceholder = "[Attachment or rich text — open in Messages]";

inline constexpr std::string_view kChatPrefix = "imessage-";
inline constexpr std::chrono::seconds kBusyTimeout{2};

// $HOME/Library/Messages/chat.db; the root folder in place of HOME when it is not set.
std::filesystem::path chat_db_path();

// Read-only, no-mutex, with the busy time-out.
core::Result<core::sqlite::Database> open_db();

// "imessage-" and a ROWID of at least 1, in decimal with an optional sign.
core::Result<std::int64_t> chat_row_id(std::string_view chat_id);

// A group: the guid's middle field is "+", or more than one participant.
bool is_group(std::string_view guid, std::size_t participants);

// The message's text, or the string inside its attributed body, redacted; the placeholder
// when there is none.
std::string message_text(const std::optional<std::string>& text, const std::optional<std::string>& attributed_body);

// A Messages date (seconds, or nanoseconds when larger than 10^12, since 2001-01-01) as
// RFC 3339 in UTC; nullopt for 0 and for what no time point can hold.
std::optional<std::string> message_date(std::int64_t value);

// The handles joined to a chat, in handle order. `skip_null`: a NULL handle is left out
// (sending); without it every row must hold text (the chat list).
core::Result<std::vector<std::string>> participants(core::sqlite::Database& db, std::int64_t chat, bool skip_null);

// imessage_sync's answer: {"chats": [...], "connections": [...]}.
core::Result<core::OrderedJson> read_chats(core::sqlite::Database& db);

// The newest 100 messages of a chat, oldest first; `chat_id` as the caller wrote it.
core::Result<core::OrderedJson> read_messages(core::sqlite::Database& db, std::string_view chat_id, std::int64_t row);

}  // namespace imessage
