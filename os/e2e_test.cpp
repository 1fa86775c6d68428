// The files commands through the real program, driven over its standard input and output
// with a home folder of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.h"
#include "core/random.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

class OsProgramTest : public testsupport::IsolatedTest {
 protected:
  // The value of a call that must succeed.
  Json value(testsupport::Program& program, std::string_view command, Json args = Json::object()) {
    Json reply = program.call(command, std::move(args));
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply["value"];
  }
  std::string error(testsupport::Program& program, std::string_view command, Json args) {
    Json reply = program.call(command, std::move(args));
    EXPECT_EQ(reply["ok"], false) << reply;
    return reply.value("error", "");
  }
  void put(const fs::path& path, std::string_view bytes, std::int64_t mtime_seconds) {
    fs::create_directories(path.parent_path());
    testsupport::spill(path, bytes);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(OsProgramTest, SaveReadBackAndList) {
  const fs::path files = env.home() / "Library/Application Support/com.velmarix.tolvekos/files";
  put(env.home() / "Downloads/older.txt", "old", 1'700'000'000);
  put(env.home() / "Documents/newer.md", "new!", 1'700'000'100);
  put(env.home() / "notes.txt", "not readable from here", 1'700'000'200);
  testsupport::Program program(env);

  EXPECT_EQ(value(program, "os_files_dir"), files.string());
  EXPECT_TRUE(fs::is_directory(files));

  const std::string bytes = core::random_bytes(100'000);
  const Json saved = value(program, "os_file_save", {{"name", "scan 1/2.pdf"}, {"b64", core::base64_encode(bytes)}});
  EXPECT_EQ(saved, (Json{{"path", (files / "scan 1_2.pdf").string()}, {"name", "scan 1_2.pdf"}, {"size", 100'000}}));
  EXPECT_EQ(testsupport::slurp(files / "scan 1_2.pdf"), bytes);
  const Json again = value(program, "os_file_save", {{"name", "scan 1/2.pdf"}, {"b64", "YQ=="}});
  EXPECT_NE(again["path"], saved["path"]);
  EXPECT_EQ(again["name"], "scan 1_2.pdf");

  EXPECT_EQ(value(program, "os_file_read_b64", {{"path", saved["path"]}}), core::base64_encode(bytes));
  EXPECT_EQ(value(program, "os_file_read_b64", {{"path", (env.home() / "Downloads/older.txt").string()}}), "b2xk");
  EXPECT_EQ(error(program, "os_file_read_b64", {{"path", (env.home() / "notes.txt").string()}}), "path not allowed");
  EXPECT_EQ(error(program, "os_file_save", {{"name", "x"}, {"b64", "YQ"}}).empty(), false);

  const Json recent = value(program, "os_recent_files");
  ASSERT_EQ(recent.size(), 2u) << recent;
  EXPECT_EQ(recent[0], (Json{{"name", "newer.md"},
                             {"path", (env.home() / "Documents/newer.md").string()},
                             {"size", 4},
                             {"mtime_ms", 1'700'000'100'000},
                             {"folder", "Documents"}}));
  EXPECT_EQ(recent[1]["name"], "older.txt");

  EXPECT_EQ(error(program, "td_read_file", {{"path", "/etc/hostname"}}),
            "invalid args `wantBytes` for command `td_read_file`: command td_read_file missing required key wantBytes");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
