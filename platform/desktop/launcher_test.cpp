// The desktop launcher on real parts: desktop entries in folders of the test's own, gio
// launching them, the file manager's service on a private session bus, /proc.

#include "platform/desktop/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/desktop/desktop_entry.h"
#include "tests/support/dbus.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/file_manager.h"
#include "tests/support/xdg.h"

// Checks the desktop-entry reader on literal texts, then drives the launcher end to end: entries
// in folders of the test's own, tools that record how they were called, a private bus and a
// spawned process. The LauncherTest fixture supplies the entry folders and the recording opener,
// and RevealTest adds the need for a bus daemon. Started programs run on their own, so a test that
// did not wait for the outcome polls the records before it reads them. In the bus tests the daemon
// and its address come first, because the launcher finds the bus through the environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Wait;
using platform::desktop::DesktopEntry;
using platform::desktop::read_desktop_entry;

TEST(DesktopEntryReader, Cases) {
  struct Case {
    std::string text;
    // A row that has a name must have a program too, "" for none: the loop dereferences it without
    // looking.
    std::optional<std::string> name, program;  // nullopt name: not an entry at all
    bool listed;
  };
  const std::string head = "[Desktop Entry]\n";
  // The program is the last path component of Exec's first word, once unquoted:
  // "/opt/tool/bin/tool --new %U" gives "tool", the quoted path gives "run me" with its space, and
  // "env FOO=1 bare" gives "env". An unterminated quote costs an entry its program but not its
  // place in the list, while an absent, empty or malformed name costs it the place.
  const std::vector<Case> cases = {
      {head + "Type=Application\nName=Tool\nExec=/opt/tool/bin/tool --new %U\n", "Tool", "tool", true},
      {head + "Type=Application\nName=Quoted\nExec=\"/opt/My Tools/run me\" %f\n", "Quoted", "run me", true},
      {head + "Type=Application\nName=Bare\nExec=env FOO=1 bare\n", "Bare", "env", true},
      {head + "Type=Application\nName=Plain\nName[de]=Schlicht\n", "Plain", "", true},  // no Exec; the plain Name
      {head + "Type=Link\nName=Web\nURL=https://example.com\n", "Web", "", false},
      {head + "Type=Application\nName=Gone\nHidden=true\nExec=gone\n", "Gone", "gone", false},
      {head + "Type=Application\nName=Quiet\nNoDisplay=true\nExec=quiet\n", "Quiet", "quiet", false},
      {head + "Type=Application\nExec=nameless\n", "", "nameless", false},
      {head + "Type=Application\nName=\nExec=empty\n", "", "empty", false},
      {head + "Type=Application\nName=Broken\nExec=\"unterminated\n", "Broken", "", true},
      {"[Other Group]\nName=x\n", std::nullopt, std::nullopt, false},
      {"not a key file at all", std::nullopt, std::nullopt, false},
      {head + "Type=Application\nName=Bad\xff\n", "", "", false},  // a Name that is not UTF-8 is none
  };
  for (const auto& c : cases) {
    auto entry = read_desktop_entry(c.text);
    if (!c.name) {
      EXPECT_FALSE(entry) << c.text;
      continue;
    }
    // Ends the whole test rather than the row, since the lines below dereference the entry.
    ASSERT_TRUE(entry) << c.text;
    EXPECT_EQ(entry->name, *c.name) << c.text;
    EXPECT_EQ(entry->program, *c.program) << c.text;
    EXPECT_EQ(entry->listed, c.listed) << c.text;
  }
  // A group without a Type still yields an entry, so its window class can be read.
  EXPECT_EQ(read_desktop_entry(head + "Name=Chat\nStartupWMClass=com.example.chat\n")->startup_wm_class,
            "com.example.chat");
  EXPECT_EQ(read_desktop_entry(head + "Name=Chat\n")->startup_wm_class, "");
}

class LauncherTest : public testsupport::IsolatedTest {
 protected:
  // A test that names its own opener keeps it; the default path is swapped for the recording tool,
  // so no real xdg-open runs. The bus timeout is 3 s whatever the caller passed.
  std::shared_ptr<platform::Launcher> launcher(platform::desktop::DesktopLauncherSettings settings = {}) {
    if (settings.opener == "/usr/bin/xdg-open") settings.opener = opener.path().string();
    settings.bus_timeout = 3s;
    return platform::desktop::desktop_launcher(settings);
  }
  // One argument list per recorded call, without the program's own name.
  std::vector<std::vector<std::string>> opened() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : opener.calls()) out.push_back(call.argv);
    return out;
  }

  testsupport::XdgDesktop xdg{env.root()};
  testsupport::FakeTool opener{env.bin(), "opener"};
};

// Of two entries with the same file name the user's decides, even when all it does is hide the
// system's. Seven names go in and two come out.
TEST_F(LauncherTest, ApplicationsFollowTheFolderPrecedence) {
  const std::string app = "Type=Application\n";
  xdg.add_entry("shadowed.desktop", app + "Name=Mine\nExec=/usr/bin/mine\n");
  xdg.add_entry("shadowed.desktop", app + "Name=System's\nExec=/usr/bin/system\n", /*system=*/true);
  xdg.add_entry("deleted.desktop", app + "Name=Deleted\nHidden=true\n");  // the user's deletion
  xdg.add_entry("deleted.desktop", app + "Name=Deleted\nExec=deleted\n", true);
  xdg.add_entry("system.desktop", app + "Name=System Tool\n", true);
  // 70 * 1024 = 71680 bytes of comment: an entry this large is left out of the list.
  xdg.add_entry("huge.desktop", app + "Name=Huge\nComment=" + std::string(70 * 1024, 'x') + "\n");
  xdg.add_entry("notes.txt", app + "Name=Not an entry\n");
  // Entries in subfolders are not listed.
  fs::create_directories(xdg.data_home() / "applications/nested");
  std::ofstream(xdg.data_home() / "applications/nested/deep.desktop") << "[Desktop Entry]\n" << app << "Name=Deep\n";

  const auto apps = launcher()->applications();
  // Must hold before the two elements are indexed.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], (platform::DesktopApp{"shadowed.desktop", "Mine",
                                           xdg.data_home() / "applications/shadowed.desktop", "mine"}));
  // Without an Exec the application is still listed, with an empty program.
  EXPECT_EQ(apps[1], (platform::DesktopApp{"system.desktop", "System Tool",
                                           xdg.system_dir() / "applications/system.desktop", ""}));
}

TEST_F(LauncherTest, LaunchAndOpenWithRunTheEntrysProgramThroughGio) {
  testsupport::FakeTool app(env.bin(), "app");
  const fs::path entry = xdg.add_app("app.desktop", "App", app.path());
  auto desktop = launcher();
  EXPECT_TRUE(desktop->launch(entry));
  // A successful launch does not mean the program has already left its record, so the count is
  // polled.
  EXPECT_TRUE(testsupport::wait_until([&] { return app.calls().size() == 1; }));
  EXPECT_FALSE(desktop->launch(env.root() / "missing.desktop"));
  // A gio that is not there is a failed launch, even for an entry that just worked.
  EXPECT_FALSE(launcher({.launcher = (env.root() / "no-gio").string()})->launch(entry));

  // A link handed to that application: its one argument, query and all.
  ASSERT_TRUE(desktop->open_with(entry, "https://example.com/a?b=c d#e"));
  EXPECT_TRUE(testsupport::wait_until([&] { return app.calls().size() == 2; }));
  // One element: neither the space nor the "#" splits or shortens the link.
  EXPECT_EQ(app.calls().back().argv, std::vector<std::string>{"https://example.com/a?b=c d#e"});
  EXPECT_FALSE(desktop->open_with(env.root() / "missing.desktop", "https://example.com/"));
  EXPECT_EQ(desktop->open_with(entry, "-x").error(), "a link cannot begin with \"-\"");
  // Still the two calls from above: the missing entry and the refused link started nothing.
  EXPECT_EQ(app.calls().size(), 2u);
}

// A target that begins with "-" reaches the tool as "./-x", which it cannot take for an option.
TEST_F(LauncherTest, OpenHandsTheTargetOverAndNeverAsAnOption) {
  auto desktop = launcher();
  ASSERT_TRUE(desktop->open("-x", Wait::started));
  ASSERT_TRUE(desktop->open("https://example.com/?a=b c", Wait::finished));
  EXPECT_TRUE(testsupport::wait_until([&] { return opener.calls().size() == 2; }));
  auto calls = opened();
  // The first call was not waited for, so the two records may come in either order. Sorted, "./-x"
  // stands first because "." is less than "h".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"./-x"}, {"https://example.com/?a=b c"}}));

  // From here the opener exits with status 4, which only a caller that waits for the end can see.
  opener.exits(4);
  EXPECT_TRUE(desktop->open("https://example.com/", Wait::started));  // nobody looks at the outcome
  EXPECT_FALSE(desktop->open("https://example.com/", Wait::finished));

  auto missing = launcher({.opener = (env.root() / "no-xdg-open").string()});
  auto failed = missing->open("https://example.com/", Wait::started);
  ASSERT_FALSE(failed);
  // An opener that cannot be started is reported even with Wait::started, in the system's words
  // for ENOENT, which is 2.
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

class RevealTest : public LauncherTest {
 protected:
  // Skipping here keeps the test bodies from running on a machine without the daemon.
  void SetUp() override {
    if (::access(testsupport::kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "needs the package dbus-daemon";
  }
};

TEST_F(RevealTest, TheFileManagerShowsTheItemWhileItIsOnTheBus) {
  testsupport::PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << bus.log();
  testsupport::SessionAddress session(bus.address());
  testsupport::FakeFileManager files(bus.address());
  ASSERT_EQ(files.error(), "");
  auto desktop = launcher();

  // The name has to be owned before the first reveal, or the opener would be used.
  ASSERT_TRUE(files.own());
  ASSERT_TRUE(desktop->reveal(env.home() / "a b#c.txt", Wait::started));
  // The working directory belongs to the whole process. It is put back before the result is
  // asserted, so a failure cannot leave later tests in this folder.
  const fs::path before = fs::current_path();
  fs::current_path(env.home());
  auto relative = desktop->reveal("rel/x", Wait::finished);  // made absolute first
  fs::current_path(before);
  ASSERT_TRUE(relative);
  const std::string home_uri = "file://" + env.home().string();
  // The paths arrive as file URIs: the space becomes %20 and "#" becomes %23, which would
  // otherwise start a fragment, while the slashes stay.
  EXPECT_EQ(files.shown(), (std::vector<std::string>{home_uri + "/a%20b%23c.txt", home_uri + "/rel/x"}));
  EXPECT_TRUE(opener.calls().empty());

  // Without it, the opener shows the folder.
  ASSERT_TRUE(files.release());
  ASSERT_TRUE(desktop->reveal(env.home() / "Documents/report.pdf", Wait::finished));
  // The opener is given the parent folder, not the document, which it would open.
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{{(env.home() / "Documents").string()}}));
  EXPECT_EQ(files.shown().size(), 2u);
}

// /bin/false exits without taking the name, so the bus offers a service that fails when called.
// The launcher has to fall back after the failed call, not just when the name is absent.
TEST_F(RevealTest, AFileManagerThatCannotStartLeavesItToTheOpener) {
  // Written before the daemon starts, which reads its service folder then.
  const fs::path services = env.root() / "services";
  fs::create_directories(services);
  std::ofstream(services / "org.freedesktop.FileManager1.service")
      << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/bin/false\n";
  testsupport::PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << bus.log();
  testsupport::SessionAddress session(bus.address());
  ASSERT_TRUE(launcher()->reveal("/srv/data/file", Wait::finished));
  EXPECT_EQ(opened(), (std::vector<std::vector<std::string>>{{"/srv/data"}}));
}

TEST_F(RevealTest, NoBusNoOpenerIsTheSystemsText) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With no bus and no opener both routes are closed, and the error reported is the one from
  // starting the opener.
  auto failed = launcher({.opener = "/nonexistent/xdg-open"})->reveal("/x/y", Wait::started);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST_F(LauncherTest, ProcessNamesHoldTheFullProgramNameBeyondTheKernelsFifteenBytes) {
  // 33 characters, of which the kernel keeps the first fifteen, "tolvekos-sleepe".
  const fs::path program = env.bin() / "tolvekos-sleeper-with-a-long-name";
  // A process is named after the file it runs, so a copy of sleep gives one with a name of the
  // test's choosing.
  fs::copy_file("/bin/sleep", program);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // Read while the child still sleeps; it is killed and reaped before the checks, so a failing one
  // leaves no process behind.
  auto names = launcher()->process_names();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "tolvekos-sleeper-with-a-long-name"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "tolvekos-sleepe"), names.end());  // the kernel's cut

  // A process folder that cannot be read gives an empty list, not an error.
  EXPECT_TRUE(launcher({.proc = env.root() / "no-proc"})->process_names().empty());
}

}  // namespace
