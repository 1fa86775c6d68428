/*
 * Checks os_open, os_open_app, os_reveal and dock_running at two levels. With a fake launcher, a
 * table of targets shows which are handed on unchanged and which are refused, and the recorded
 * calls are compared as a whole. With the real desktop launcher, a private XDG setup makes a
 * recording script the default handler, so the arguments that finally reach an application can be
 * read back. Handlers run as separate processes, so those tests wait for the recorded count to
 * grow before looking at the newest call.
 */
#include "os/open.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "os/tdfile.h"
#include "platform/desktop/launcher.h"
#include "platform/testing/fakes.h"
#include "tests/support/dbus.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/file_manager.h"
#include "tests/support/xdg.h"

extern char** environ;

namespace os {
namespace {

namespace fs = std::filesystem;
using platform::FakeLauncher;
using platform::Wait;

// The working folder for the test, put back afterwards.
class InFolder {
 public:
  // The working folder belongs to the whole process, so relative targets resolve here only while
  // this object lives. before_ is read in the initializer, before the body changes the folder; the
  // other order would lose the place to return to.
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

class OsOpen : public testsupport::IsolatedTest {};

// The expected calls are built from the same table: a row without an error adds one "open" call, a
// refused row adds none. Comparing the full list at the end therefore also catches a refused
// target that was launched anyway.
TEST_F(OsOpen, TheAllowListTable) {
  InFolder here(env.root());
  fs::create_directories(env.home() / "Documents");
  // Both files must exist in the working folder, otherwise the relative targets "-x" and
  // "grokbot:" would be "not found" like any missing path.
  std::ofstream("-x") << "dash";
  std::ofstream("grokbot:") << "a file that only looks like a link";
  const std::string screen = kScreenRecordingPage;
  const std::string agent = "grokbot://app/v1/agent?id=";
  struct Case {
    std::string target;
    std::optional<std::string> error;  // nullopt: handed to the launcher as it is
  };
  const std::vector<Case> cases = {
      {"https://", {}},
      {"https://example.com/a?b=c", {}},
      {"http://example.com", {}},
      {"mailto:a@example.com", {}},
      {"tel:", {}},
      {"HTTP://x", "not found"},
      {screen, platform::kSettingsPaneUnavailable},
      {screen + "x", "not found"},
      {"grokbot://app/v1/sidebar?target=webhook-key&automation=tolvekos-chat", {}},
      {"grokbot://app/v1/sidebar?target=webhook-key&automation=tolvekos-chatx", "not found"},
      {agent, {}},
      {agent + "3f2a-9B", {}},
      {agent + "3f2a_9", "not found"},
      {agent + "3f/2a", "not found"},
      {(env.home() / "Documents").string(), {}},
      {(env.home() / "missing").string(), "not found"},
      {"-x", {}},  // relative to the working folder
      {"grokbot:", {}},
      {"", "not found"},
      {std::string("-x\0/etc/passwd", 14), "not found"},
  };
  FakeLauncher launcher;
  auto panes = platform::default_settings_panes();
  std::vector<FakeLauncher::Call> expected;
  for (const auto& c : cases) {
    auto opened = os_open(launcher, *panes, c.target);
    if (c.error) {
      // An unexpected success becomes the text "true", so the comparison fails readably instead of
      // asking a successful result for its error.
      EXPECT_EQ(opened ? "true" : opened.error(), *c.error) << c.target;
    } else {
      EXPECT_TRUE(opened) << c.target << ": " << opened.error();
      expected.push_back({"open", c.target, Wait::started});
    }
  }
  EXPECT_EQ(launcher.calls(), expected);

  // From here the fake reports a start failure, whose text must come out of os_open unchanged.
  launcher.fail_with("No such file or directory (os error 2)");
  auto failed = os_open(launcher, *panes, "https://example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// The desktop's own tools under folders of the test's own: xdg-open picks the default
// application of mimeapps.list, gio launches entries; the application is a recording script.
class OsOpenOnTheDesktop : public testsupport::IsolatedTest {
 protected:
  // GTEST_SKIP returns from SetUp, so without the tools no entry or default is written and the
  // test body does not run.
  void SetUp() override {
    for (const char* tool : {"/usr/bin/xdg-open", "/usr/bin/gio"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    entry = xdg.add_app("handler.desktop", "Handler App", handler.path());
    // Three types, so that a web link, a folder and a text file all end in the same recording
    // script.
    xdg.set_default("handler.desktop", {"x-scheme-handler/https", "inode/directory", "text/plain"});
  }
  // Waits for at least `expected` recorded runs, then copies their arguments. The count runs over
  // the whole test, which is why callers pass 1, 2, 3 and read back(). After a timeout the
  // expectation fails but the shorter list is still returned.
  std::vector<std::vector<std::string>> handled(std::size_t expected) {
    EXPECT_TRUE(testsupport::wait_until([&] { return handler.calls().size() >= expected; }))
        << "the handler ran " << handler.calls().size() << " times";
    std::vector<std::vector<std::string>> out;
    for (const auto& call : handler.calls()) out.push_back(call.argv);
    return out;
  }

  testsupport::XdgDesktop xdg{env.root()};
  testsupport::FakeTool handler{env.bin(), "handler"};
  fs::path entry;
  std::shared_ptr<platform::Launcher> launcher = platform::desktop::desktop_launcher();
  std::shared_ptr<platform::SettingsPanes> panes = platform::default_settings_panes();
};

// Each opening is waited for before the next, because separately started handlers could otherwise
// record their calls in another order.
TEST_F(OsOpenOnTheDesktop, LinksFoldersAndFilesReachTheirApplication) {
  InFolder here(env.root());
  std::ofstream("-x") << "plain text\n";
  fs::create_directories(env.root() / "folder");

  ASSERT_TRUE(os_open(*launcher, *panes, "https://example.com/a?b=c"));
  ASSERT_EQ(handled(1).back(), std::vector<std::string>{"https://example.com/a?b=c"});
  ASSERT_TRUE(os_open(*launcher, *panes, (env.root() / "folder").string()));
  ASSERT_EQ(handled(2).back(), std::vector<std::string>{(env.root() / "folder").string()});
  ASSERT_TRUE(os_open(*launcher, *panes, "-x"));
  ASSERT_EQ(handled(3).back(), std::vector<std::string>{"./-x"});  // a file, never an option
}

TEST_F(OsOpenOnTheDesktop, ApplicationsByNameIdAndEntryFile) {
  EXPECT_EQ(os_open_app(*launcher, "Handler App"), true);
  EXPECT_EQ(os_open_app(*launcher, "handler.desktop"), true);
  EXPECT_EQ(os_open_app(*launcher, entry.string()), true);
  EXPECT_EQ(handled(3).size(), 3u);

  EXPECT_EQ(os_open_app(*launcher, "handler app"), false);  // names are exact
  EXPECT_EQ(os_open_app(*launcher, "Unknown"), false);
  EXPECT_EQ(os_open_app(*launcher, "unknown.desktop"), false);
  EXPECT_EQ(os_open_app(*launcher, ""), false);
  EXPECT_EQ(os_open_app(*launcher, (env.root() / "missing.desktop").string()), false);
  // All three contain "/" without ending in ".desktop", which makes them errors and not mere
  // misses; "x/" shows that a trailing slash is enough.
  for (const char* bad : {"/usr/share/applications/handler", "x/", "/Applications/Safari.app"}) {
    auto refused = os_open_app(*launcher, bad);
    EXPECT_EQ(refused ? "ran" : refused.error(), "bad name") << bad;
  }
  EXPECT_EQ(handler.calls().size(), 3u);
}

// While the fake file manager owns its bus name it receives the item's URI. Once the name is
// released, the same calls fall back to the default handler, which gets the parent folder and not
// the file.
TEST_F(OsOpenOnTheDesktop, RevealThroughTheFileManagerOrTheFolder) {
  if (::access(testsupport::kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
  fs::create_directories(env.home() / "Documents");
  const fs::path file = env.home() / "Documents/report.pdf";
  std::ofstream(file) << "%PDF";
  testsupport::PrivateBus bus(env.root());
  ASSERT_FALSE(bus.address().empty()) << bus.log();
  testsupport::SessionAddress session(bus.address());
  testsupport::FakeFileManager files(bus.address());
  ASSERT_EQ(files.error(), "");

  ASSERT_TRUE(files.own());
  EXPECT_EQ(os_reveal(*launcher, file.string()), true);
  EXPECT_EQ(os_reveal(*launcher, "/no/check/of/the/path"), true);
  EXPECT_TRUE(td_reveal_file(*launcher, file.string()));
  EXPECT_FALSE(td_reveal_file(*launcher, "/etc/hostname"));  // refused before anything is shown
  const std::string uri = "file://" + file.string();
  EXPECT_EQ(files.shown(), (std::vector<std::string>{uri, "file:///no/check/of/the/path", uri}));

  ASSERT_TRUE(files.release());
  EXPECT_EQ(os_reveal(*launcher, file.string()), true);
  EXPECT_EQ(handled(1).back(), std::vector<std::string>{(env.home() / "Documents").string()});
  EXPECT_TRUE(td_reveal_file(*launcher, file.string()));  // waits for xdg-open
  EXPECT_EQ(handled(2).back(), std::vector<std::string>{(env.home() / "Documents").string()});
}

TEST_F(OsOpenOnTheDesktop, DockRunningByProcessAndByApplicationName) {
  // The name has 33 characters, more than the 15 Linux keeps as a process's short name, so a
  // lookup by that cut name alone would miss it.
  const fs::path program = env.bin() / "tolvekos-sleeper-with-a-long-name";
  fs::copy_file("/bin/sleep", program);
  xdg.add_app("sleeper.desktop", "Sleeper", program);
  pid_t pid = -1;
  // The copy sleeps 30 seconds, long enough to be running during the lookup, and ends by itself if
  // the test stops early.
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // "Sleeper" counts because its entry's program runs, the long name because the process bears it.
  // "sleeper" differs in case from the application and is no process name.
  auto running = dock_running(*launcher, {"Stopped App", "Sleeper", "tolvekos-sleeper-with-a-long-name", "sleeper"});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(running, (std::vector<std::string>{"Sleeper", "tolvekos-sleeper-with-a-long-name"}));
}

// "Tool" counts through the running tool-bin; "Idle" does not, as idle-bin is not running.
// "padded" matches " padded ", so blanks around a process name are ignored, while "finder" fails
// on case.
TEST(DockRunning, NamesKeepTheirOrderAndDuplicatesAndAreExact) {
  FakeLauncher launcher;
  launcher.set_process_names({"Finder", " padded ", "tool-bin"});
  launcher.set_applications({{"tool.desktop", "Tool", "/x/tool.desktop", "tool-bin"},
                             {"idle.desktop", "Idle", "/x/idle.desktop", "idle-bin"}});
  EXPECT_EQ(dock_running(launcher, {}), std::vector<std::string>{});
  EXPECT_EQ(dock_running(launcher, {"Tool", "finder", "Finder", "padded", "Idle", "Finder"}),
            (std::vector<std::string>{"Tool", "Finder", "padded", "Finder"}));
}

}  // namespace
}  // namespace os
