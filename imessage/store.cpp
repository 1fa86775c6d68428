/*
 * Turns rows of the Messages database into the JSON of the chat list and of one chat's messages. A
 * connection from open_db is passed to read_chats or read_messages, which step through a query and
 * build one object per row. A failed step or an unreadable ROWID ends the whole call, while most
 * other columns fall back to empty or zero. read_chats also runs participants and send_target for
 * each chat, so the list can say beforehand why a chat cannot be sent to. Handles stay raw until
 * they are put into the JSON, because send_target needs the real ones.
 */
#include "imessage/store.h"

#include <cstdlib>

#include "core/text.h"
#include "core/time.h"
#include "imessage/send.h"
#include "quil_mail/redact.h"

namespace imessage {
namespace {

using core::sqlite::Sql;
using quil_mail::redact_mail_text;

// The inner select picks one newest message per chat, the higher ROWID winning a tie. A chat
// without messages gets NULL there, so the join drops it. read_chats reads the columns by
// position, so a change in their order must be made there too.
constexpr Sql kChatQuery =
    "SELECT c.ROWID, c.chat_identifier, c.display_name, c.guid,\n"
    "m.text, m.attributedBody, m.date,\n"
    "(SELECT COUNT(*) FROM chat_message_join j JOIN message u ON u.ROWID=j.message_id\n"
    "WHERE j.chat_id=c.ROWID AND u.is_read=0 AND u.is_from_me=0), c.service_name\n"
    "FROM chat c JOIN message m ON m.ROWID=(SELECT m2.ROWID FROM chat_message_join j2 JOIN message m2 ON "
    "m2.ROWID=j2.message_id\n"
    "WHERE j2.chat_id=c.ROWID ORDER BY m2.date DESC, m2.ROWID DESC LIMIT 1)\n"
    "WHERE c.service_name IN ('iMessage','any','SMS','RCS')\n"
    "ORDER BY m.date DESC, m.ROWID DESC LIMIT 100";

// Descending order makes LIMIT keep the newest rows; read_messages turns them round. The LEFT JOIN
// keeps messages that have no handle. The service filter is repeated here so that asking by id for
// a chat the list leaves out gives no rows.
constexpr Sql kMessageQuery =
    "SELECT m.ROWID,m.is_from_me,m.text,m.attributedBody,m.date,h.id\n"
    "FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID\n"
    "JOIN chat c ON c.ROWID=j.chat_id LEFT JOIN handle h ON h.ROWID=m.handle_id\n"
    "WHERE j.chat_id=?1 AND c.service_name IN ('iMessage','any','SMS','RCS') ORDER BY m.date DESC,m.ROWID DESC "
    "LIMIT 100";

// Ordering by the handle's ROWID keeps a title made of participants the same whatever order they
// were joined in.
constexpr Sql kParticipantQuery =
    "SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID=j.handle_id WHERE j.chat_id=?1 ORDER BY h.ROWID";

constexpr std::int64_t kAppleEpoch = 978'307'200;  // 2001-01-01T00:00:00Z in Unix seconds
// Tells seconds from nanoseconds by size: 10^12 nanoseconds is under 17 minutes from the start of
// 2001, while 10^12 seconds is over 31,000 years.
constexpr std::int64_t kNanosThreshold = 1'000'000'000'000;

// A character that may stand in a message: not a control character but tab, LF and CR.
bool printable_text(std::string_view text) {
  // There is no step in the loop head because next_scalar moves `at` on. Both callers check the
  // UTF-8 first.
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = core::next_scalar(text, at);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Compares whole characters, not bytes, so UTF-8 continuation bytes from 0x80 to 0x9F inside a
    // letter are not taken for control characters.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Valid UTF-8, not empty, printable throughout.
bool usable_text(std::string_view bytes) {
  return !bytes.empty() && core::is_valid_utf8(bytes) && printable_text(bytes);
}

// The length field of a typedstream string after its '+': its value and its own size, or
// nullopt for a marker this reader does not know.
std::optional<std::pair<std::uint64_t, std::size_t>> string_length(std::string_view blob, std::size_t at) {
  // The caller guarantees that `at` is inside the blob. This also keeps the subtraction below from
  // wrapping.
  const unsigned char marker = static_cast<unsigned char>(blob[at]);
  if (marker < 0x80) return std::pair<std::uint64_t, std::size_t>{marker, 1};
  const std::size_t bytes = marker == 0x81 ? 2 : marker == 0x82 ? 4 : 0;
  if (bytes == 0 || bytes > blob.size() - at - 1) return std::nullopt;
  // The bytes are little-endian: 0x81 0x2C 0x01 gives 44 + 256 = 300, with a field size of 3 that
  // includes the marker.
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    length |= static_cast<std::uint64_t>(static_cast<unsigned char>(blob[at + 1 + i])) << (8 * i);
  return std::pair<std::uint64_t, std::size_t>{length, 1 + bytes};
}

// The first usable string of an NSString in a typedstream blob.
std::optional<std::string> typedstream_string(std::string_view blob) {
  if (blob.size() < 8) return std::nullopt;
  const std::size_t found = blob.find("NSString");
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t window = found + 8;
  // Only the '+' must lie within 64 bytes of the class name; the string after it may run on to the
  // end of the blob.
  const std::size_t window_end = std::min(blob.size(), window + 64);
  for (std::size_t plus = window; plus < window_end; ++plus) {
    // A '+' here may be a chance byte, so one that leads to no usable string is passed over and
    // the search goes on with the next.
    if (blob[plus] != '+' || plus + 1 >= blob.size()) continue;
    const auto length = string_length(blob, plus + 1);
    if (!length) continue;
    const std::size_t start = plus + 1 + length->second;
    // The length comes from the blob, so it is compared with the bytes that remain; adding it to
    // `start` instead could overflow.
    if (start > blob.size() || length->first > blob.size() - start) continue;
    const std::string_view candidate = blob.substr(start, static_cast<std::size_t>(length->first));
    // A candidate of spaces counts as usable and ends the search with an empty string, which
    // plain_message_text then replaces with the placeholder.
    if (usable_text(candidate)) return std::string(core::trim(candidate));
  }
  return std::nullopt;
}

// The text column wins and is returned untrimmed, while text from the blob is trimmed. An empty
// column counts as missing.
std::string plain_message_text(const std::optional<std::string>& text, const std::optional<std::string>& blob) {
  if (text && !text->empty()) return *text;
  if (!blob) return kPlaceholder;
  std::optional<std::string> found;
  // A blob that is readable throughout and lacks the typedstream name is taken as the text itself.
  // The UTF-8 check must stay ahead of printable_text.
  if (core::is_valid_utf8(*blob) && blob->find("streamtyped") == std::string::npos && printable_text(*blob))
    found = std::string(core::trim(*blob));
  else
    found = typedstream_string(*blob);
  if (!found || found->empty()) return kPlaceholder;
  return *found;
}

// A column that may be of another type reads as its fallback.
template <class T>
T or_else(core::Result<T> value, T fallback) {
  return value ? std::move(*value) : std::move(fallback);
}

core::OrderedJson date_json(std::int64_t value) {
  auto text = message_date(value);
  return text ? core::OrderedJson(*text) : core::OrderedJson(nullptr);
}

}  // namespace

std::filesystem::path chat_db_path() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / "Library/Messages/chat.db";
}

core::Result<core::sqlite::Database> open_db() {
  auto db = core::sqlite::Database::open_read_only(chat_db_path());
  if (!db) return core::fail(kCannotOpen);
  // Set before the first query, so that a lock held by another process is waited for up to two
  // seconds instead of failing the read at once.
  if (!db->set_busy_timeout(kBusyTimeout)) return core::fail(kBusy);
  return std::move(*db);
}

core::Result<std::int64_t> chat_row_id(std::string_view chat_id) {
  if (!chat_id.starts_with(kChatPrefix)) return core::fail(kSelectConversation);
  const auto row = core::parse_int64(chat_id.substr(kChatPrefix.size()));
  // The parser accepts a sign, so "imessage--5" arrives here as -5 and is refused, while
  // "imessage-+7" gives 7.
  if (!row || *row < 1) return core::fail(kSelectConversation);
  return *row;
}

bool is_group(std::string_view guid, std::size_t participant_count) {
  const auto first = guid.find(';');
  if (first != std::string_view::npos) {
    const auto second = guid.find(';', first + 1);
    // The field must be exactly "+", so "+x" does not count. Without a second semicolon the rest
    // of the guid is the field, and "any;+" is a group.
    if (guid.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1) == "+")
      return true;
  }
  return participant_count > 1;
}

std::string message_text(const std::optional<std::string>& text, const std::optional<std::string>& attributed_body) {
  // Masking comes after the choice of source, so text dug out of a blob is masked like the
  // column's.
  return redact_mail_text(plain_message_text(text, attributed_body));
}

std::optional<std::string> message_date(std::int64_t value) {
  if (value == 0) return std::nullopt;
  std::int64_t seconds = value;
  std::int64_t nanos = 0;
  const bool in_nanos = value > kNanosThreshold || value < -kNanosThreshold;
  if (in_nanos) {
    seconds = value / 1'000'000'000;
    nanos = value % 1'000'000'000;
    // Division truncates toward zero, so a negative value leaves a negative remainder, which is
    // moved into the second before. For -1,500,000,000,001 that turns -1500 s and -1 ns into -1501
    // s and 999,999,999 ns.
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --seconds;
    }
  }
  std::int64_t unix_seconds = 0;
  if (__builtin_add_overflow(seconds, kAppleEpoch, &unix_seconds)) return std::nullopt;
  const auto instant = core::time_from_seconds(unix_seconds, nanos);
  if (!instant) return std::nullopt;
  return core::rfc3339_utc(*instant);
}

// Returns the handles unmasked. A chat with no joined handles, or one that does not exist, gives
// an empty list and not an error.
core::Result<std::vector<std::string>> participants(core::sqlite::Database& db, std::int64_t chat, bool skip_null) {
  auto st = db.prepare(kParticipantQuery);
  if (!st || !st->bind(1, chat)) return core::fail(kCannotReadRecipients);
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::fail(kCannotReadRecipients);
    if (!*row) break;
    auto id = st->optional_text(0);
    // The outer result fails when the column holds something other than text, which is refused in
    // both modes; the inner one is empty for NULL, which `skip_null` lets pass.
    if (!id || (!*id && !skip_null)) return core::fail(kCannotReadRecipients);
    if (*id) out.push_back(std::move(**id));
  }
  return out;
}

core::Result<core::OrderedJson> read_chats(core::sqlite::Database& db) {
  auto st = db.prepare(kChatQuery);
  // SQLite resolves tables and columns while preparing, so a database laid out differently fails
  // here, before any row is read.
  if (!st) return core::fail(kSchemaUnsupported);
  core::OrderedJson chats = core::OrderedJson::array();
  while (true) {
    auto row = st->step();
    if (!row) return core::fail(kCannotReadConversation);
    if (!*row) break;
    auto rowid = st->integer(0);
    if (!rowid) return core::fail(kInvalidConversation);
    // From here on a column of the wrong type costs only its own value: the chat is still listed,
    // with an empty text or a zero.
    const std::string identifier = or_else(st->optional_text(1), std::optional<std::string>()).value_or("");
    const auto display_name = or_else(st->optional_text(2), std::optional<std::string>());
    const std::string guid = or_else(st->optional_text(3), std::optional<std::string>()).value_or("");
    const auto text = or_else(st->optional_text(4), std::optional<std::string>());
    const auto body = or_else(st->optional_blob(5), std::optional<std::string>());
    const std::int64_t date = or_else(st->integer(6), std::int64_t{0});
    const std::int64_t unread = or_else(st->integer(7), std::int64_t{0});
    const std::string service = or_else(st->optional_text(8), std::optional<std::string>()).value_or("");

    // Unlike the columns above, unreadable recipients end the whole list with an error.
    const auto handles = TRY(participants(db, *rowid, false));
    // Must see the raw identifier and handles; masked ones could change the target or the refusal.
    const auto target = send_target(guid, identifier, service, handles);

    // The first of these that exists: a name that is not blank, the joined handles, the
    // identifier. With none of them the title is empty.
    std::string title;
    if (display_name && !core::is_blank(*display_name))
      title = *display_name;
    else if (!handles.empty())
      title = core::join(handles, ", ");
    else
      title = identifier;
    core::OrderedJson recipients = core::OrderedJson::array();
    for (const auto& h : handles) recipients.push_back(redact_mail_text(h));

    core::OrderedJson chat;
    // The form that chat_row_id takes apart again when the front end names this chat.
    chat["id"] = std::string(kChatPrefix) + std::to_string(*rowid);
    chat["title"] = redact_mail_text(title);
    chat["kind"] = is_group(guid, handles.size()) ? "group" : "direct";
    chat["source"] = "imessage";
    chat["unread"] = unread;
    chat["lastPreview"] = message_text(text, body);
    chat["lastAt"] = date_json(date);
    chat["contactId"] = redact_mail_text(identifier);
    chat["recipients"] = std::move(recipients);
    chat["canSend"] = target.has_value();
    chat["sendDisabledReason"] = target ? core::OrderedJson(nullptr) : core::OrderedJson(target.error());
    chats.push_back(std::move(chat));
  }
  // Constant, since a database that cannot be read has already returned an error.
  core::OrderedJson connection;
  connection["source"] = "imessage";
  connection["connected"] = true;
  connection["mode"] = "native";
  connection["displayLabel"] = "Mac Messages · read-only database";
  core::OrderedJson out;
  out["chats"] = std::move(chats);
  out["connections"] = core::OrderedJson::array({std::move(connection)});
  return out;
}

// `chat` selects the rows, while `chat_id` is only echoed into each message, so the caller finds
// the spelling it sent. An unknown chat gives an empty array.
core::Result<core::OrderedJson> read_messages(core::sqlite::Database& db, std::string_view chat_id, std::int64_t chat) {
  auto st = db.prepare(kMessageQuery);
  if (!st) return core::fail(kSchemaUnsupported);
  if (!st->bind(1, chat)) return core::fail(kCannotReadThread);
  std::vector<core::OrderedJson> messages;
  while (true) {
    auto row = st->step();
    if (!row) return core::fail(kCannotReadMessage);
    if (!*row) break;
    auto rowid = st->integer(0);
    if (!rowid) return core::fail(kInvalidMessage);
    // Only the integer 1 means sent by the user; NULL or a value of another type reads as 0 and so
    // as inbound.
    const bool outbound = or_else(st->integer(1), std::int64_t{0}) == 1;
    const auto text = or_else(st->optional_text(2), std::optional<std::string>());
    const auto body = or_else(st->optional_blob(3), std::optional<std::string>());
    const std::int64_t date = or_else(st->integer(4), std::int64_t{0});
    const auto handle = or_else(st->optional_text(5), std::optional<std::string>());

    core::OrderedJson from;
    from["id"] = handle ? redact_mail_text(*handle) : "";
    from["displayName"] = outbound ? "Me" : handle ? redact_mail_text(*handle) : "Contact";
    from["isMe"] = outbound;
    core::OrderedJson message;
    message["id"] = "imsg-" + std::to_string(*rowid);
    message["chatId"] = std::string(chat_id);
    message["source"] = "imessage";
    message["kind"] = "text";
    message["text"] = message_text(text, body);
    message["at"] = date_json(date);
    message["direction"] = outbound ? "outbound" : "inbound";
    message["from"] = std::move(from);
    message["status"] = "sent";
    messages.push_back(std::move(message));
  }
  core::OrderedJson out = core::OrderedJson::array();
  // The query had to run newest first for its limit, so the rows are collected and then emitted
  // backwards.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) out.push_back(std::move(*it));
  return out;
}

}  // namespace imessage
