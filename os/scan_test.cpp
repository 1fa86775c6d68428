/*
 * Runs the scan on a home folder built for each test, with a fake launcher and a manual clock, and
 * checks both the returned JSON and the log. Trees are built with modification times counted back
 * from kNow, where the clock stands, so ages do not depend on the real date. run() performs a
 * consented scan and hands back the parsed result. Contents must be created before a folder's time
 * is set, because adding an entry renews the time of its parent.
 */
#include "os/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "log/log.h"
#include "platform/testing/fakes.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'770'000'000;  // seconds
constexpr std::int64_t kDay = 86'400;

class ScanTest : public testsupport::IsolatedTest {
 protected:
  // Redirects every path in the settings into the test's own folders, so the machine's real tools
  // and projects stay out. The budget, the deepest level, the cap and the 90 days keep their
  // defaults.
  ScanTest() {
    settings.project_roots = {home / "Projects", home / "Developer", home / "Documents"};
    settings.tool_folders = {env.root() / "brew/bin", env.root() / "usr/bin"};
    settings.accounts_database = home / "Library/Accounts/Accounts4.sqlite";
    settings.mail_app = env.root() / "System/Mail.app";
    settings.messages_app = env.root() / "System/Messages.app";
  }

  // A folder whose own modification time (and that of its .git files) lies `days` back.
  fs::path folder(const fs::path& path, double days, bool git = false) {
    // The folder's own time is set last, since creating .git inside it would renew that time.
    // Parents created on the way keep the current time until they are aged separately.
    fs::create_directories(path);
    if (git) {
      fs::create_directories(path / ".git/logs");
      testsupport::spill(path / ".git/index", "i");
      testsupport::spill(path / ".git/logs/HEAD", "h");
      for (const auto& p : {path / ".git/index", path / ".git/logs/HEAD", path / ".git/logs", path / ".git"})
        age(p, days);
    }
    age(path, days);
    return path;
  }
  void age(const fs::path& path, double days) {
    // Access and modification time get the same value. AT_SYMLINK_NOFOLLOW changes a link itself,
    // matching the lstat that reads the times in the scan.
    const timespec t{static_cast<time_t>(kNow - static_cast<std::int64_t>(days * kDay)), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  std::string log_text() const { return testsupport::slurp(applog::log_file().value()); }

  // Dumps and parses again, so tests see what a reader of the JSON text gets. Key order is not
  // checked through this path.
  core::Json run() {
    auto out = mac_scan_run(true, settings, launcher, clock);
    EXPECT_TRUE(out) << out.error();
    return out ? core::parse_strict(core::dump_compact(*out)).value() : core::Json();
  }

  const fs::path home = env.home();
  ScanSettings settings;
  platform::FakeLauncher launcher;
  core::ManualClock clock{core::TimePoint(std::chrono::seconds(kNow))};
};

// The empty log shows that the refusal comes before scan() writes its first line.
TEST_F(ScanTest, WithoutConsentNothingHappens) {
  auto refused = mac_scan_run(false, settings, launcher, clock);
  EXPECT_EQ(refused ? "scanned" : refused.error(), kScanConsent);
  EXPECT_EQ(log_text(), "");
}

TEST_F(ScanTest, ProjectsAreRecentRepositoriesAndTheRootsOwnFolders) {
  const fs::path p = home / "Projects";
  // Inner folders are made first and their parents aged afterwards; the other way round, a and a/b
  // would look new again. At 89 days the repository is just inside the window.
  folder(p / "a/b/repo89", 89, true);
  folder(p / "a/b", 200);
  folder(p / "a", 200);                                  // level 0, old: not listed, but walked
  folder(p / "old91/inside", 1, true);                   // inside a repository: never reached
  // One day past the window, so not listed, and as a repository not entered either, which hides
  // the recent one inside it.
  folder(p / "old91", 91, true);
  folder(p / "plain/sub/deep", 1, true);                 // level 2 repository: listed
  folder(p / "plain/sub", 1);                            // level 1 without .git: walked, not listed
  folder(p / "plain", 1);
  folder(p / "site.io", 2);
  folder(p / "two-words", 2);
  // This and the next two hold recent repositories, so only the skipped names and the leading dot
  // keep them out.
  folder(p / "node_modules/pkg", 1, true);
  folder(p / "Library/pkg", 1, true);
  folder(p / ".hidden/pkg", 1, true);
  // Its target is a recent level 0 folder, so being a link is the only reason it is not listed.
  fs::create_directory_symlink(p / "plain", p / "linked");
  // A root's own entries are level 0: l1 is 0, l2 is 1, l3 is 2, so l4 is 3 and this one 4. The
  // walk returns at once for level 4, and l4 itself is not listed because it is neither a
  // repository nor at level 0.
  folder(p / "l1/l2/l3/l4/too-deep", 1, true);           // level 4
  folder(p / "l1/l2/l3/at-three", 1, true);              // level 3
  // l1 is at level 0 and could be listed if it kept the time of its creation.
  for (const auto& f : {p / "l1/l2/l3", p / "l1/l2", p / "l1"}) age(f, 300);
  folder(home / "Developer/tie-b", 5, true);
  folder(home / "Developer/tie-a", 5, true);
  // A repository's own folder can be old while its index is new.
  folder(home / "Documents/active", 400, true);
  age(home / "Documents/active/.git/index", 3);
  // A root's own age plays no part: Projects is 500 days old and its folders are still listed.
  age(p, 500);

  const core::Json scan = run();
  // The expected ages in days run 1, 1, 1, 2, 2, 3, 5, 5, 89. Documents/active ranks by its index,
  // 3 days old, and not by its folder at 400.
  std::vector<std::string> listed;
  for (const auto& project : scan["projects"])
    listed.push_back(fs::path(project["path"].get<std::string>()).lexically_relative(home).string());
  // Equal times go by path.
  EXPECT_EQ(listed, (std::vector<std::string>{"Projects/l1/l2/l3/at-three", "Projects/plain", "Projects/plain/sub/deep",
                                              "Projects/site.io", "Projects/two-words", "Documents/active",
                                              "Developer/tie-a", "Developer/tie-b", "Projects/a/b/repo89"}));
  ASSERT_EQ(scan["projects"].size(), 9u);
  EXPECT_EQ(scan["projects"][1], (core::Json{{"name", "plain"},
                                             {"path", (p / "plain").string()},
                                             {"git", false},
                                             {"modifiedAt", kNow - kDay},
                                             {"domain", nullptr}}));
  EXPECT_EQ(scan["projects"][3]["domain"], "site.io");
  // "two-words" has no dot and so no ending the domain pattern accepts.
  EXPECT_EQ(scan["projects"][4]["domain"], nullptr);
  EXPECT_EQ(scan["projects"][5]["modifiedAt"], kNow - 3 * kDay);
}

TEST_F(ScanTest, TheWalkStopsWhereTheBudgetRunsOut) {
  fs::create_directories(home / "Projects");
  // As many files as the default budget. Projects is the first root, so nothing is left for
  // Documents, the last one.
  for (int i = 0; i < 5000; ++i) testsupport::spill(home / "Projects" / ("f" + std::to_string(i)), "");
  folder(home / "Documents/late", 1, true);
  EXPECT_TRUE(run()["projects"].empty()) << "Documents was reached";

  // 4999 files leave one unit, just enough to read "late". Developer does not exist and costs
  // nothing.
  fs::remove(home / "Projects/f0");
  const core::Json scan = run();
  ASSERT_EQ(scan["projects"].size(), 1u);
  EXPECT_EQ(scan["projects"][0]["name"], "late");
}

TEST_F(ScanTest, KnownAppsToolsAndTheMessagingApps) {
  const fs::path user = home / ".local/share/applications", system = "/usr/share/applications";
  // The first entry lies in the user's folder, which gives that folder precedence. So "WhatsApp
  // Desktop" there beats "WhatsApp" in the system folder. "Claude Desktop" is not an accepted
  // name, and Claude is missing from the result. The result follows the table of known apps, which
  // puts Grok Bot before Cursor.
  launcher.set_applications({
      {"chat.desktop", "ChatGPT", user / "chat.desktop", "chatgpt"},
      {"cursor.desktop", "Cursor", system / "cursor.desktop", "cursor"},
      {"wa.desktop", "WhatsApp Desktop", user / "wa.desktop", "whatsapp"},
      {"wa2.desktop", "WhatsApp", system / "wa2.desktop", "whatsapp"},
      {"grok.desktop", "Grok Bot", system / "grok.desktop", "grok"},
      {"other.desktop", "Claude Desktop", user / "other.desktop", "claude"},
  });
  fs::create_directories(env.root() / "usr/bin");
  // claude is also placed in brew/bin below, the earlier tool folder, and is reported from there;
  // codex exists only here.
  for (const auto* tool : {"claude", "codex"}) testsupport::spill(env.root() / "usr/bin" / tool, "#!");
  fs::create_directories(env.root() / "brew/bin/gemini");  // a folder is no program
  testsupport::spill(env.root() / "brew/bin/claude", "#!");
  testsupport::spill(env.root() / "real-hermes", "#!");
  // The tool is reported under the link's path, not under real-hermes.
  fs::create_symlink(env.root() / "real-hermes", env.root() / "usr/bin/hermes");
  // A folder is enough for mailApp, which asks only whether the path exists. The messages path is
  // not created and gives false.
  fs::create_directories(settings.mail_app);

  const core::Json scan = run();
  EXPECT_EQ(scan["apps"], (core::Json{{{"id", "chatgpt"}, {"name", "ChatGPT"}, {"path", (user / "chat.desktop").string()}},
                                      {{"id", "grokbot"}, {"name", "Grok Bot"}, {"path", (system / "grok.desktop").string()}},
                                      {{"id", "cursor"}, {"name", "Cursor"}, {"path", (system / "cursor.desktop").string()}},
                                      {{"id", "whatsapp"}, {"name", "WhatsApp"}, {"path", (user / "wa.desktop").string()}}}));
  EXPECT_EQ(scan["clis"], (core::Json{
                              {{"id", "claude-cli"}, {"name", "claude"}, {"path", (env.root() / "brew/bin/claude").string()}},
                              {{"id", "codex-cli"}, {"name", "codex"}, {"path", (env.root() / "usr/bin/codex").string()}},
                              {{"id", "hermes-cli"}, {"name", "hermes"}, {"path", (env.root() / "usr/bin/hermes").string()}}}));
  EXPECT_EQ(scan["mailApp"], true);
  EXPECT_EQ(scan["messagesApp"], false);
  EXPECT_EQ(scan["recentApps"], core::Json::array());
  EXPECT_EQ(scan["mailKinds"], core::Json::array());  // no accounts database
  EXPECT_TRUE(std::regex_match(scan["scannedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << scan["scannedAt"];
  // The pattern must match the whole log, so a third line or any path or name in these two would
  // fail the test.
  const std::regex lines(
      R"(^\S+ \S+ \S+ \[scan\] user-initiated scan \(names \+ metadata only\)\n\S+ \S+ \S+ \[scan\] found apps=4 clis=3 mailKinds=0\n$)");
  EXPECT_TRUE(std::regex_match(log_text(), lines)) << log_text();

  // Calls the command directly instead of run(), because the order of the keys has to be read from
  // the ordered value itself.
  const auto ordered = mac_scan_run(true, settings, launcher, clock);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"projects", "recentApps", "apps", "clis", "mailApp", "mailKinds",
                                            "messagesApp", "scannedAt"}));
}

TEST_F(ScanTest, MailKindsComeFromTheAccountsDatabase) {
  fs::create_directories(settings.accounts_database.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(settings.accounts_database.c_str(), &db), SQLITE_OK);
  // The active rows are two of type 1 and one each of types 2, 3 and 4. Type 3 drops out for its
  // NULL description and type 4 because it is not a reported mail kind; Yahoo is one, but its only
  // account is inactive. That leaves iCloud with 2 and IMAP with 1.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE ZACCOUNTTYPE(Z_PK INTEGER PRIMARY KEY, ZACCOUNTTYPEDESCRIPTION TEXT);"
                         "CREATE TABLE ZACCOUNT(Z_PK INTEGER PRIMARY KEY, ZACCOUNTTYPE INTEGER, ZACTIVE INTEGER);"
                         "INSERT INTO ZACCOUNTTYPE VALUES(1,'iCloud'),(2,'IMAP'),(3,NULL),(4,'Game Center'),(5,'Yahoo');"
                         "INSERT INTO ZACCOUNT(ZACCOUNTTYPE, ZACTIVE) VALUES"
                         "(1,1),(1,1),(1,0),(2,1),(3,1),(4,1),(5,0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // IMAP comes first because the groups come out in byte order, where a capital "I" precedes "i".
  EXPECT_EQ(run()["mailKinds"], (core::Json{{{"kind", "IMAP"}, {"count", 1}}, {{"kind", "iCloud"}, {"count", 2}}}));
  EXPECT_NE(log_text().find("mailKinds=2\n"), std::string::npos) << log_text();

  // The file still exists, so the answer changes from a list to null, and the log count to -1.
  testsupport::spill(settings.accounts_database, std::string(4096, '\x5a'));  // not a database
  EXPECT_EQ(run()["mailKinds"], nullptr);
  EXPECT_NE(log_text().find("mailKinds=-1\n"), std::string::npos) << log_text();
}

TEST_F(ScanTest, SettingsPanes) {
  testsupport::FakeTool center(env.bin(), "gnome-control-center");
  auto panes = platform::default_settings_panes({.control_center = center.path().string()});
  // The one pane of the three that this control center can show; the script must receive its page
  // name, "online-accounts".
  EXPECT_EQ(mac_open_pane(*panes, "internet-accounts"), true);
  // The program runs on its own after the call returns, so its record has to be waited for.
  EXPECT_TRUE(testsupport::wait_until([&] { return center.calls().size() == 1; }));
  EXPECT_EQ(center.calls()[0].argv, std::vector<std::string>{"online-accounts"});
  // The first two names are known, and their error comes from the panes. "Automation" differs in
  // case and, like the empty name, is refused before any pane is asked.
  for (const auto& [pane, answer] : std::vector<std::pair<std::string, std::string>>{
           {"full-disk", platform::kSettingsPaneUnavailable},
           {"automation", platform::kSettingsPaneUnavailable},
           {"Automation", kUnknownPane},
           {"", kUnknownPane}}) {
    auto opened = mac_open_pane(*panes, pane);
    EXPECT_EQ(opened ? "opened" : opened.error(), answer) << pane;
  }
  // With no program at that path the start fails, and the system's text must pass through
  // mac_open_pane unchanged.
  auto missing = platform::default_settings_panes({.control_center = (env.root() / "none").string()});
  auto failed = mac_open_pane(*missing, "internet-accounts");
  EXPECT_EQ(failed ? "opened" : failed.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace os
