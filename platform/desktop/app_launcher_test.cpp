// Launching desktop entries for real: a D-Bus-activatable entry started on the private bus of
// a test desktop, its window found on the X11 session.

#include "platform/desktop/app_launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace {

using namespace std::chrono_literals;

// The one report of a launch.
struct Report {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<core::Result<pid_t>> value;

  std::function<void(core::Result<pid_t>)> sink() {
    return [this](core::Result<pid_t> pid) {
      std::lock_guard lock(mutex);
      value = std::move(pid);
      arrived.notify_all();
    };
  }
  std::optional<core::Result<pid_t>> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, limit, [&] { return value.has_value(); });
    return value;
  }
};

class AppLauncherTest : public testsupport::IsolatedTest {
 protected:
  AppLauncherTest() {
    std::filesystem::create_directories(env.root() / "data/applications");
    ::setenv("XDG_DATA_HOME", (env.root() / "data").c_str(), 1);
  }
  ~AppLauncherTest() override { ::unsetenv("XDG_DATA_HOME"); }
  void SetUp() override { ASSERT_EQ(session.error(), ""); }

  // Entries run over D-Bus; their command line is never used.
  void add_entry(const std::string& id, const std::string& extra) {
    testsupport::spill(env.root() / "data/applications" / (id + ".desktop"),
                       "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=/bin/false\nDBusActivatable=true\n" +
                           extra);
  }

  testsupport::DesktopSession session;
  std::shared_ptr<platform::desktop::X11Desktop> x11 = platform::desktop::x11_desktop();
};

// GLib reports no pid for an activated entry: the launch is done once its window shows, known
// by the entry's window class or, without one, by its id.
TEST_F(AppLauncherTest, ADBusActivatedEntryIsDoneWhenItsWindowShows) {
  struct Case {
    std::string id, extra, window_class;
  } cases[] = {
      {"org.tolvekos.ProbeByClass", "StartupWMClass=probe-window\n", "probe-window"},
      {"org.tolvekos.ProbeById", "", "org.tolvekos.ProbeById"},
  };
  auto launcher = platform::desktop::desktop_app_launcher(x11);
  for (const auto& c : cases) {
    add_entry(c.id, c.extra);
    session.add_bus_application(c.id, {"--name", c.window_class});
  }
  for (const auto& c : cases) {
    ASSERT_EQ(launcher->find_by_id(c.id), c.id);
    Report report;
    ASSERT_TRUE(launcher->launch(c.id, report.sink())) << c.id;
    auto pid = report.wait(30s);
    ASSERT_TRUE(pid) << c.id << ": no report";
    ASSERT_TRUE(*pid) << c.id << ": " << pid->error();
    const auto apps = x11->running();
    auto app = std::ranges::find_if(apps, [&](const platform::RunningApp& a) { return a.pid == **pid; });
    ASSERT_NE(app, apps.end()) << c.id;
    EXPECT_EQ(app->bundle_id, c.window_class);
  }
}

}  // namespace
