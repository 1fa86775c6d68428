// The files commands through the real program, driven over its standard input and output
// with a home folder of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.h"
#include "core/base64.h"
#include "core/random.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/keyring.h"
#include "tests/support/test_ca.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

// Each call goes to the running program and comes back as a JSON reply. value() and error() check
// its "ok" flag themselves, so a test states only the expected value or error text.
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
    // A reply without an error text yields an empty one, which then fails the caller's comparison
    // instead of throwing.
    return reply.value("error", "");
  }
  void put(const fs::path& path, std::string_view bytes, std::int64_t mtime_seconds) {
    fs::create_directories(path.parent_path());
    testsupport::spill(path, bytes);
    // The first entry is the access time, left as it is, and the second the modification time.
    // They are set after the write, since writing would move the modification time to now.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(OsProgramTest, SaveReadBackAndList) {
  const fs::path files = env.home() / "Library/Application Support/com.velmarix.tolvekos/files";
  // Three files, 100 seconds apart. The newest lies directly in the home folder, outside Downloads
  // and Documents, and must be neither readable nor listed below.
  put(env.home() / "Downloads/older.txt", "old", 1'700'000'000);
  put(env.home() / "Documents/newer.md", "new!", 1'700'000'100);
  put(env.home() / "notes.txt", "not readable from here", 1'700'000'200);
  testsupport::Program program(env);

  EXPECT_EQ(value(program, "os_files_dir"), files.string());
  EXPECT_TRUE(fs::is_directory(files));

  const std::string bytes = core::random_bytes(100'000);
  const Json saved = value(program, "os_file_save", {{"name", "scan 1/2.pdf"}, {"b64", core::base64_encode(bytes)}});
  // The "/" in the name becomes "_", so the name cannot point into a subfolder. The size counts
  // the decoded 100,000 bytes, not the 133,336 characters of base64 that were sent.
  EXPECT_EQ(saved, (Json{{"path", (files / "scan 1_2.pdf").string()}, {"name", "scan 1_2.pdf"}, {"size", 100'000}}));
  EXPECT_EQ(testsupport::slurp(files / "scan 1_2.pdf"), bytes);
  // Saving under a taken name must not overwrite: the file gets another path, while the reported
  // name stays the same. "YQ==" is the single byte "a".
  const Json again = value(program, "os_file_save", {{"name", "scan 1/2.pdf"}, {"b64", "YQ=="}});
  EXPECT_NE(again["path"], saved["path"]);
  EXPECT_EQ(again["name"], "scan 1_2.pdf");

  EXPECT_EQ(value(program, "os_file_read_b64", {{"path", saved["path"]}}), core::base64_encode(bytes));
  // "b2xk" is base64 for "old", the content written above.
  EXPECT_EQ(value(program, "os_file_read_b64", {{"path", (env.home() / "Downloads/older.txt").string()}}), "b2xk");
  EXPECT_EQ(error(program, "os_file_read_b64", {{"path", (env.home() / "notes.txt").string()}}), "path not allowed");
  // "YQ" lacks its padding, so the strict decoding refuses it.
  EXPECT_EQ(error(program, "os_file_save", {{"name", "x"}, {"b64", "YQ"}}).empty(), false);

  const Json recent = value(program, "os_recent_files");
  // Only the files in Documents and Downloads count; the two just saved by os_file_save are
  // missing from the list although they are newer.
  ASSERT_EQ(recent.size(), 2u) << recent;
  // Newest first. The size is the four bytes of "new!", and the 1,700,000,100 seconds set above
  // come back as milliseconds, times 1000.
  EXPECT_EQ(recent[0], (Json{{"name", "newer.md"},
                             {"path", (env.home() / "Documents/newer.md").string()},
                             {"size", 4},
                             {"mtime_ms", 1'700'000'100'000},
                             {"folder", "Documents"}}));
  EXPECT_EQ(recent[1]["name"], "older.txt");

  // The missing argument is reported before the path is looked at, so it does not matter whether
  // that file exists.
  EXPECT_EQ(error(program, "td_read_file", {{"path", "/etc/hostname"}}),
            "invalid args `wantBytes` for command `td_read_file`: command td_read_file missing required key wantBytes");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}


TEST_F(OsProgramTest, NetworkHelpersAndTheScan) {
  // The program is not told of this CA, so it must refuse the server's certificate.
  testsupport::TestCa ca(env.root() / "ca");
  testsupport::HttpServer untrusted(ca);
  untrusted.raw().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  // The scan's places under this home: a recent folder, a tool, an application entry.
  fs::create_directories(env.home() / "Projects/site.dev");
  put(env.home() / ".local/bin/codex", "#!/bin/sh\n", 1'700'000'000);
  put(env.home() / ".local/share/applications/chatgpt.desktop", "[Desktop Entry]\nType=Application\nName=ChatGPT\n",
      1'700'000'000);
  fs::create_directories(env.root() / "no-system-entries");
  // Keeps the applications installed on the machine out of the result: the system list points to
  // an empty folder, and without XDG_DATA_HOME the user's entries are looked up in .local/share
  // under the test's home.
  testsupport::Program program(env, {.env = {{"XDG_DATA_DIRS", (env.root() / "no-system-entries").string()},
                                             {"XDG_DATA_HOME", std::nullopt}}});

  const std::string refused = error(program, "net_fetch", {{"method", "GET"}, {"url", untrusted.url("/")}, {"headers", Json::array()}});
  EXPECT_NE(refused.find("TLS"), std::string::npos) << refused;
  // Refused for its scheme; the answer is "https only" and not a connection error.
  EXPECT_EQ(error(program, "net_fetch", {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}, {"headers", Json::array()}}),
            "https only");
  // One header made of three texts; the conversion of the arguments fails, so no request is tried.
  EXPECT_EQ(error(program, "net_fetch", {{"method", "GET"}, {"url", untrusted.url("/")}, {"headers", {{"a", "b", "c"}}}}),
            "invalid args `headers` for command `net_fetch`: invalid length 3, expected a tuple of size 2");
  // A failed connection is answered with status 0 and not with an error.
  EXPECT_EQ(value(program, "os_http_status", {{"url", untrusted.url("/")}}), 0);
  // The server would have answered "/", so an empty list shows that each call above ended before a
  // request was sent.
  EXPECT_TRUE(untrusted.requests().empty());

  EXPECT_EQ(error(program, "mac_scan_run", {{"consent", false}}), "Agree to a local metadata scan first.");
  // The refusal has to come before the scan starts, so nothing of it may be in the log yet.
  EXPECT_EQ(program.log().find("[scan]"), std::string::npos);
  const Json scan = value(program, "mac_scan_run", {{"consent", true}});
  // The folder, the tool and the application entry made above are each expected exactly once, and
  // nothing else.
  ASSERT_EQ(scan["projects"].size(), 1u) << scan;
  EXPECT_EQ(scan["projects"][0]["domain"], "site.dev");
  EXPECT_EQ(scan["apps"], (Json{{{"id", "chatgpt"}, {"name", "ChatGPT"},
                                 {"path", (env.home() / ".local/share/applications/chatgpt.desktop").string()}}}));
  EXPECT_EQ(scan["clis"], (Json{{{"id", "codex-cli"}, {"name", "codex"}, {"path", (env.home() / ".local/bin/codex").string()}}}));
  EXPECT_EQ(scan["mailKinds"], Json::array());
  EXPECT_NE(program.log().find("[scan] found apps=1 clis=1 mailKinds=0"), std::string::npos) << program.log();
  EXPECT_EQ(error(program, "mac_open_pane", {{"pane", "full-disk"}}), "settings page unavailable on this system");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}


TEST_F(OsProgramTest, SigningHooksAndEnrollmentInARealKeyring) {
  // Where in_keyring_session answers false the test ends here, with none of the checks below made.
  if (!testsupport::in_keyring_session(env)) return;
  const std::string relay = "com.velmarix.tolvekos.relay";
  std::string public_key;
  {
    // This program ends before the next one starts, so the same key can come back only from the
    // keyring and not from memory.
    testsupport::Program program(env);
    public_key = value(program, "qv_sign_pub").get<std::string>();
    EXPECT_EQ(public_key.size(), 64u);
    // The signing key shares the relay's service with the webhook items read below, yet the vault
    // must not hand it out.
    EXPECT_EQ(error(program, "vault_get", {{"service", relay}, {"key", "sign_key"}}),
              "The device signing key is native-only and cannot be used through the vault.");
    EXPECT_EQ(program.finish().code, 0);
  }
  testsupport::Program program(env);
  EXPECT_EQ(value(program, "qv_sign_pub"), public_key) << "the key outlives the run";
  const Json signed_queue = value(program, "qv_sign_queue",
                                  {{"id", "q1"}, {"itemId", "i1"}, {"action", "approve"}, {"note", ""},
                                   {"title", "t"}, {"status", "s"}, {"notes", "n"}});
  EXPECT_EQ(signed_queue["sig"].get<std::string>().size(), 128u);

  const fs::path hook = env.home() / ".tolvekos/hook";
  fs::create_directories(hook);
  // The quotes and the line break are there on purpose: the vault must hold the bare address
  // afterwards.
  testsupport::spill(hook / "webhook_url", "\"https://hooks.example/tolvekos\"\n");
  testsupport::spill(hook / "webhook_key", "sk_test_abcdefgh");
  testsupport::spill(hook / "auth_format.txt", "bearer");
  EXPECT_EQ(value(program, "qv_hook_import")["changed"], true);
  EXPECT_EQ(value(program, "vault_get", {{"service", relay}, {"key", "webhook_url"}}), "https://hooks.example/tolvekos");
  // The word "bearer" from the file has become the header form.
  EXPECT_EQ(value(program, "vault_get", {{"service", relay}, {"key", "webhook_auth"}}), "Authorization: Bearer");
  // Counts the three files written above; the emptied folder goes too.
  EXPECT_EQ(value(program, "qv_hook_cleanup"), 3);
  EXPECT_FALSE(fs::exists(hook));
  // With neither a code nor a setup file there is nothing to enroll with, which is false and not
  // an error.
  EXPECT_EQ(value(program, "qv_provision"), false);
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
