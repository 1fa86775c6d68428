/*
 * Checks the read-only SQLite wrapper against real database files on disk. Stores are built
 * through a separate writable connection that talks to SQLite directly, then read back through
 * Database: open, prepare, bind where needed, step, read columns. Whether that writable connection
 * is already closed, still open or inside a transaction when the reader arrives decides which
 * locking or journal case is tested. Failures come back as results carrying a message, so the
 * tests look at both the outcome and the text.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace core::sqlite {
namespace {

using namespace std::chrono_literals;

// A writable connection of the test's own, standing in for the program that owns the file.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // In `Writer(path).exec(...)` the temporary closes at the end of that statement, so the store is
  // complete and unlocked before the next line opens it.
  ~Writer() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied before SQLite's buffer is freed, because the exception outlives that
      // buffer.
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteTest : public testsupport::IsolatedTest {
 protected:
  std::filesystem::path path = env.root() / "store.db";
};

TEST_F(SqliteTest, ReadsAreTypedAndNeverConvert) {
  // The columns have no declared type, so SQLite applies no affinity and '42' stays text instead
  // of turning into an integer.
  Writer(path).exec(
      "CREATE TABLE t(i, s, n, b, r, e);"
      "INSERT INTO t VALUES(7, '42', NULL, x'00ff', 2.5, x'');");
  auto db = Database::open_read_only(path);
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare("SELECT i, s, n, b, r, e FROM t");
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(st->integer(0)) << "no row yet";
  // Comparing with true checks the row flag itself; ASSERT_TRUE would only show that the step did
  // not fail.
  ASSERT_EQ(st->step(), true);

  EXPECT_EQ(st->integer(0), 7);
  EXPECT_EQ(st->text(1), "42");
  // The explicit length keeps both bytes; built from the bare literal, the string would end at its
  // leading zero byte.
  EXPECT_EQ(st->blob(3), std::string("\0\xff", 2));
  EXPECT_EQ(st->real(4), 2.5);
  EXPECT_EQ(st->blob(5), "");
  EXPECT_EQ(st->optional_text(2).value(), std::nullopt);
  EXPECT_EQ(st->optional_integer(0).value(), 7);

  // Every other pairing of read and storage class is an error, NULL included.
  EXPECT_EQ(st->text(0).error(), "column 0 holds an integer, not text");
  EXPECT_EQ(st->integer(1).error(), "column 1 holds text, not an integer");
  EXPECT_EQ(st->text(2).error(), "column 2 holds NULL, not text");
  EXPECT_FALSE(st->text(3));
  // The optional forms excuse NULL only: text read as a blob is still an error, and so is column 9
  // of a row whose columns run from 0 to 5.
  EXPECT_FALSE(st->optional_blob(1));
  EXPECT_FALSE(st->integer(4));
  EXPECT_FALSE(st->optional_integer(9));

  EXPECT_EQ(st->step(), false);
}

TEST_F(SqliteTest, ParametersAreBoundNotSpliced) {
  Writer(path).exec("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES(1, 'a'), (2, 'b');");
  auto db = Database::open_read_only(path);
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT count(*) FROM t WHERE id = ?1 OR name = ?2");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, std::int64_t{2}));
  // Bound, the whole text is compared with name and matches nothing, so only id 2 counts and the
  // result is 1. Spliced in, its quote would end the literal and '1'='1' would match both rows,
  // giving 2.
  ASSERT_TRUE(st->bind(2, std::string_view("x' OR '1'='1")));
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(st->integer(0), 1);
  EXPECT_FALSE(st->bind(3, std::int64_t{1})) << "no such parameter";
}

TEST_F(SqliteTest, OpensReadOnlyAndNeverCreates) {
  EXPECT_FALSE(Database::open_read_only(path));
  EXPECT_FALSE(std::filesystem::exists(path));

  Writer(path).exec("CREATE TABLE t(x);");
  auto db = Database::open_read_only(path);
  ASSERT_TRUE(db);
  // Preparing a write succeeds on a read-only connection; SQLite refuses it only when it runs.
  auto insert = db->prepare("INSERT INTO t VALUES(1)");
  ASSERT_TRUE(insert);
  auto stepped = insert->step();
  ASSERT_FALSE(stepped);
  EXPECT_NE(stepped.error().find("readonly"), std::string::npos) << stepped.error();

  EXPECT_FALSE(db->prepare("SELECT nothing FROM missing"));
  EXPECT_EQ(db->prepare("").error(), "the SQL text holds no statement");
}

TEST_F(SqliteTest, AFileThatIsNoDatabaseFailsAtTheFirstStatement) {
  testsupport::spill(path, std::string(4096, 'x'));
  auto db = Database::open_read_only(path);
  ASSERT_TRUE(db);
  // SQLite reads the file header lazily; naming a table makes prepare load the schema, which is
  // where the bad header shows.
  auto st = db->prepare("SELECT 1 FROM sqlite_master");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("not a database"), std::string::npos) << st.error();
}

TEST_F(SqliteTest, WaitsForALockWithinTheBusyTimeout) {
  Writer writer(path);
  writer.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  auto db = Database::open_read_only(path);
  ASSERT_TRUE(db);
  auto read = [&]() -> Result<bool> {
    auto st = TRY(db->prepare("SELECT x FROM t"));
    return st.step();
  };

  writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES(2);");
  auto locked = read();
  ASSERT_FALSE(locked) << "no busy time-out set";
  EXPECT_NE(locked.error().find("locked"), std::string::npos) << locked.error();

  ASSERT_TRUE(db->set_busy_timeout(10s));
  // The lock is held for about 200 ms, well inside the 10 s limit, so the read succeeds by
  // waiting.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    writer.exec("COMMIT;");
  });
  auto waited = read();
  release.join();
  EXPECT_EQ(waited, true) << (waited ? "" : waited.error());
}

TEST_F(SqliteTest, ReadsAWriteAheadLogStoreWithItsWriterOpenOrClosed) {
  {
    Writer writer(path);
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    auto db = Database::open_read_only(path);
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(st->step(), true);
    // Locals go in reverse order, so the writer closes last and, as the final connection, folds
    // the log into the store. The second half then reads a store still marked as write-ahead.
    EXPECT_EQ(st->integer(0), 1);
  }
  auto db = Database::open_read_only(path);
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(st->integer(0), 1);
}


TEST_F(SqliteTest, ImmutableOpensTakeNoLockAndKeepOddPathsIntact) {
  // In a URI a bare ? would start the query, # the fragment, and %41 would decode to A, so an
  // unescaped path would name another file.
  const auto folder = env.root() / "a?b#c%41 d";
  std::filesystem::create_directories(folder);
  const auto odd = folder / "store.db";
  Writer writer(odd);
  writer.exec("CREATE TABLE t(v); INSERT INTO t VALUES('kept');");
  writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES('uncommitted');");

  auto db = Database::open_immutable(odd);
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare("SELECT v FROM t");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->step(), true);  // no wait for the writer's lock
  EXPECT_EQ(st->text(0), "kept");
  EXPECT_EQ(st->step(), false);
  writer.exec("COMMIT;");

  EXPECT_FALSE(Database::open_immutable(folder / "missing.db"));
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.db"));
}

}  // namespace
}  // namespace core::sqlite
