#pragma once
// Read-only access to SQLite files that other programs own.
//  - A connection is opened read-only in the no-mutex threading mode (no create, no URI
//    names): it belongs to one thread at a time. It closes when the object goes; statements
//    still alive then keep it open until they are finalized too (sqlite3_close_v2).
//  - Statements are prepared only from constant SQL text (`Sql` cannot be built from a
//    run-time string); every outside value travels as a bound parameter.
//  - Column reads are typed and never convert: reading an integer column as text, or text as
//    an integer, is an error, as is reading NULL where a value is required. The optional_
//    forms read NULL as nullopt. Errors carry SQLite's own message.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace core::sqlite {

// SQL text known at compile time: `Sql("SELECT 1")` or a string literal argument.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Parameters are numbered from 1, as ?1 in the SQL. Text is copied.
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view text);

  // True when a row is ready to read, false when the statement has run to its end.
  Result<bool> step();

  // Columns of the current row, numbered from 0.
  Result<std::int64_t> integer(int column) const;
  Result<double> real(int column) const;
  Result<std::string> text(int column) const;
  Result<std::string> blob(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  Result<std::optional<double>> optional_real(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::optional<std::string>> optional_blob(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // The column's storage class, or an error when there is no row or no such column.
  Result<int> type_of(int column) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Database {
 public:
  // Fails when the file cannot be opened (missing, no permission). A file that is not a
  // database opens; the first statement then fails.
  static Result<Database> open_read_only(const std::filesystem::path& path);
  // Read-only as above, and immutable: SQLite takes no lock and reads no journal, as for a
  // file on read-only media ("file:<path>?immutable=1", the path's "?", "#" and "%" escaped).
  // For a database that another program owns and that must never be waited for or changed.
  static Result<Database> open_immutable(const std::filesystem::path& path);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database() = default;

  // How long a statement waits for another connection's lock before it fails.
  Status set_busy_timeout(std::chrono::milliseconds timeout);

  Result<Statement> prepare(Sql sql);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace core::sqlite
