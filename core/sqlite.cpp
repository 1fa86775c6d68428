/*
 * Wraps SQLite connections and prepared statements so that failures come back as error text in a
 * Result. A Database is opened read-only and hands out Statements through prepare; the caller
 * binds values, steps while rows come, and reads columns of the current row. The optional readers
 * check the stored type through type_of and refuse a mismatch instead of letting SQLite convert;
 * the plain readers refuse NULL as well. A Statement uses its connection's pointer for error
 * messages.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <climits>

namespace core::sqlite {
namespace {

// SQLite leaves the handle null when it cannot allocate one, and then there is nothing to ask for
// a message.
std::string message_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

std::unexpected<std::string> wrong_type(int column, int found, int wanted) {
  return fail("column " + std::to_string(column) + " holds " + type_name(found) + ", not " + type_name(wanted));
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
// With close_v2 a connection lives on until its last statement is finalized, so a Database may be
// destroyed before its Statements.
void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Database> Database::open_read_only(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use it or its
  // statements at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);  // closes a handle that failed to open, too
  if (rc != SQLITE_OK) return fail("could not open " + path.string() + ": " + message_of(raw));
  return db;
}

// With immutable=1 SQLite takes no locks and does not look for changes, so the file must not be
// modified while it is open; otherwise queries may give wrong results or errors.
Result<Database> Database::open_immutable(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (char c : path.native()) {
    // In a URI these would start the query, the fragment or an escape and cut or change the path.
    // A folder "a#b" becomes "a%23b", as # is 0x23 and its two halves index the digits 2 and 3.
    if (c == '?' || c == '#' || c == '%') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return fail("could not open " + path.string() + ": " + message_of(raw));
  return db;
}

Status Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int, so a longer wait is cut to INT_MAX before the cast. Zero or less turns
  // waiting off.
  const auto ms = static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  if (sqlite3_busy_timeout(db_.get(), ms) != SQLITE_OK) return fail(message_of(db_.get()));
  return {};
}

Result<Statement> Database::prepare(Sql sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.text(), -1, &raw, nullptr);
  Statement statement(db_.get(), raw);
  if (rc != SQLITE_OK) return fail(message_of(db_.get()));
  // Empty text or a lone comment compiles without an error but yields no statement.
  if (!raw) return fail("the SQL text holds no statement");
  return statement;
}

// Parameters count from 1. SQLite refuses a bind once stepping has begun, until the statement is
// reset.
Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call; the
  // explicit size means no terminator is needed.
  if (sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return fail(message_of(db_));
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(message_of(db_));
  }
}

Result<int> Statement::type_of(int column) const {
  // The count is 0 before the first step and after the last row. sqlite3_column_count would not
  // show this, as it is fixed by the query.
  if (sqlite3_data_count(stmt_.get()) == 0) return fail("no row to read");
  if (column < 0 || column >= sqlite3_column_count(stmt_.get()))
    return fail("no column " + std::to_string(column));
  return sqlite3_column_type(stmt_.get(), column);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  const int type = TRY(type_of(column));
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) return wrong_type(column, type, SQLITE_INTEGER);
  return sqlite3_column_int64(stmt_.get(), column);
}

// Integers are not widened: a stored 3 in column 0 gives "column 0 holds an integer, not a real".
Result<std::optional<double>> Statement::optional_real(int column) const {
  const int type = TRY(type_of(column));
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_FLOAT) return wrong_type(column, type, SQLITE_FLOAT);
  return sqlite3_column_double(stmt_.get(), column);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  const int type = TRY(type_of(column));
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) return wrong_type(column, type, SQLITE_TEXT);
  // The text is fetched before its size, so that the byte count belongs to the UTF-8 form.
  // Building the string from that count keeps embedded zero bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (!data) return fail(message_of(db_));
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_blob(int column) const {
  const int type = TRY(type_of(column));
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) return wrong_type(column, type, SQLITE_BLOB);
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  // Must come before the null check, which would otherwise report an empty blob as an error.
  if (size == 0) return std::string();  // an empty blob has no data pointer
  if (!data) return fail(message_of(db_));
  return std::string(data, static_cast<std::size_t>(size));
}

namespace {
// Passes an error on unchanged and turns NULL into one, such as "column 2 holds NULL, not text".
// The wanted type serves only that message, since other mismatches were refused by the optional
// reader.
template <class T>
Result<T> required(Result<std::optional<T>> value, int column, int wanted) {
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return wrong_type(column, SQLITE_NULL, wanted);
  return std::move(**value);
}
}  // namespace

Result<std::int64_t> Statement::integer(int column) const {
  return required(optional_integer(column), column, SQLITE_INTEGER);
}
Result<double> Statement::real(int column) const { return required(optional_real(column), column, SQLITE_FLOAT); }
Result<std::string> Statement::text(int column) const {
  return required(optional_text(column), column, SQLITE_TEXT);
}
Result<std::string> Statement::blob(int column) const {
  return required(optional_blob(column), column, SQLITE_BLOB);
}

}  // namespace core::sqlite
