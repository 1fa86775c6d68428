#pragma once
// A Messages database for tests, the benchmark and fuzz seeds: the five tables the connector
// reads (chat, message, handle, chat_message_join, chat_handle_join) with their columns, filled
// through a writable connection of its own, and attributed bodies in the typedstream form.
//
//   imessage::testing::MessagesStore store(imessage::chat_db_path());
//   auto bob = store.handle("+15550100");
//   auto chat = store.chat("iMessage;-;+15550100", "+15550100");
//   store.join(chat, bob);
//   store.message(chat, {.text = "Hi", .date = 700'000'000, .handle = bob});

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace imessage::testing {

// A column value as it is stored: NULL, an integer, text or a blob.
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, std::string, Blob>;

struct Message {
  Value text = nullptr;
  Value attributed_body = nullptr;
  Value date = std::int64_t{0};
  Value is_from_me = std::int64_t{0};
  Value is_read = std::int64_t{1};
  std::optional<std::int64_t> handle{};  // handle_id; none: 0, as Messages stores it
};

// An attributed body as Messages writes it (typedstream): the NSString's text after "+",
// its length in one byte below 0x80, else 0x81 and two bytes, else 0x82 and four (little-endian).
inline std::string typedstream(const std::string& text) {
  std::string length;
  const std::size_t n = text.size();
  if (n < 0x80) {
    length = std::string(1, static_cast<char>(n));
  } else if (n < 0x10000) {
    length = std::string("\x81", 1) + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8);
  } else {
    length = std::string("\x82", 1);
    for (int i = 0; i < 4; ++i) length += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  static constexpr char kHead[] =
      "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00"
      "\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+";
  static constexpr char kTail[] = "\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01";
  return std::string(kHead, sizeof kHead - 1) + length + text + std::string(kTail, sizeof kTail - 1);
}

// SQL on an existing file, through a connection of its own.
inline void run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  char* error = nullptr;
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  std::string message = error ? error : db ? sqlite3_errmsg(db) : "sqlite error";
  sqlite3_free(error);
  sqlite3_close(db);
  if (!ok) throw std::runtime_error(message);
}

class MessagesStore {
 public:
  // Creates the file (and its folder) with the five tables; `wal` puts it in write-ahead mode.
  explicit MessagesStore(const std::filesystem::path& path, bool wal = false) {
    std::filesystem::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    if (wal) exec("PRAGMA journal_mode=WAL");
    exec(
        "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, style INTEGER, state INTEGER, "
        "account_id TEXT, chat_identifier TEXT, service_name TEXT, room_name TEXT, display_name TEXT, is_archived "
        "INTEGER DEFAULT 0);"
        "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, country TEXT, service TEXT, "
        "uncanonicalized_id TEXT);"
        "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, handle_id INTEGER "
        "DEFAULT 0, service TEXT, date INTEGER, is_from_me INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0, "
        "attributedBody BLOB);"
        "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0, "
        "PRIMARY KEY (chat_id, message_id));"
        "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, handle_id));");
  }
  ~MessagesStore() { sqlite3_close(db_); }
  MessagesStore(const MessagesStore&) = delete;
  MessagesStore& operator=(const MessagesStore&) = delete;

  // Any SQL of the test's own (indexes, locks, broken schemas).
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "sqlite error";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

  std::int64_t handle(Value id, const std::string& service = "iMessage") {
    return insert("INSERT INTO handle (id, service) VALUES (?1, ?2)", {std::move(id), service});
  }
  std::int64_t chat(Value guid, Value chat_identifier, Value display_name = nullptr, Value service_name = "iMessage") {
    return insert("INSERT INTO chat (guid, chat_identifier, display_name, service_name) VALUES (?1, ?2, ?3, ?4)",
                  {std::move(guid), std::move(chat_identifier), std::move(display_name), std::move(service_name)});
  }
  void join(std::int64_t chat, std::int64_t handle) {
    insert("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)", {chat, handle});
  }
  std::int64_t message(std::int64_t chat, const Message& m) {
    const std::int64_t id = insert(
        "INSERT INTO message (text, attributedBody, date, is_from_me, is_read, handle_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {m.text, m.attributed_body, m.date, m.is_from_me, m.is_read, m.handle.value_or(0)});
    insert("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, ?2)", {chat, id});
    return id;
  }

 private:
  std::int64_t insert(const char* sql, const std::vector<Value>& values) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
              sqlite3_bind_null(st, at);
            else if constexpr (std::is_same_v<T, std::int64_t>)
              sqlite3_bind_int64(st, at, v);
            else if constexpr (std::is_same_v<T, std::string>)
              sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            else
              sqlite3_bind_blob(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
          },
          values[i]);
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return sqlite3_last_insert_rowid(db_);
  }

  sqlite3* db_ = nullptr;
};

}  // namespace imessage::testing
