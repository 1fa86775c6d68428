// The seam's own work on this desktop for discovery: the watch of apps starting and ending on a
// private X server, and the fixes: an entry launched through GIO, a page handed to the browser
// tool, the settings page, and BlackHole made on a private sound server.

#include "helpers/mirelo/pulse/fixes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "helpers/mirelo/pulse/app_watch.h"
#include "helpers/mirelo/pulse/devices.h"
#include "platform/desktop/app_launcher.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/testing/fakes.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sound_server.h"
#include "tests/support/xdg.h"

namespace mirelo::pulse {
namespace {

using namespace std::chrono_literals;

class AppWatchTest : public testsupport::IsolatedTest {};

TEST_F(AppWatchTest, EachAppThatStartsOrEndsIsReported) {
  {
    AppWatch none(platform::desktop::x11_desktop());  // no display: nothing to watch
    EXPECT_FALSE(none.watching());
  }
  testsupport::DesktopSession session;
  ASSERT_EQ(session.error(), "");
  AppWatch watch(platform::desktop::x11_desktop());
  ASSERT_TRUE(watch.watching());
  std::atomic<int> changes{0};
  // The callback may run on another thread, hence the atomic counter.
  watch.add([&] { ++changes; });

  auto app = session.start_probe();
  ASSERT_TRUE(app) << session.error();
  EXPECT_TRUE(testsupport::wait_until([&] { return changes.load() >= 1; }));
  // One start may be reported more than once, so the end is judged against the count reached by
  // now, not against a fixed number.
  const int started = changes.load();
  app.reset();  // it ends
  EXPECT_TRUE(testsupport::wait_until([&] { return changes.load() > started; }));
}

class DesktopFixesTest : public testsupport::IsolatedTest {};

TEST_F(DesktopFixesTest, TheSeatsEntryIsLaunched) {
  testsupport::DesktopSession session;
  ASSERT_EQ(session.error(), "");
  testsupport::XdgDesktop xdg{env.root()};
  ::setenv("DISPLAY", session.display().c_str(), 1);
  auto x11 = platform::desktop::x11_desktop();
  // Only the launcher is given; the other fixes would do nothing in this test.
  auto fixes = desktopFixes(platform::desktop::desktop_app_launcher(x11), nullptr, nullptr, nullptr);
  // The program's --name equals StartupWMClass. That shared class is what lets the running window
  // be recognised as this entry's app further down.
  xdg.add_entry("ChatGPT.desktop", std::string("Type=Application\nName=ChatGPT\nStartupWMClass=com.openai.chat\nExec=") +
                                       testsupport::gtk3_guest_program() + " --seat dot --name com.openai.chat\n");
  xdg.add_entry("Claude.desktop", "Type=Application\nName=Claude\nExec=/nonexistent/claude\n");
  // An entry whose program is not there is no app to start.
  EXPECT_FALSE(fixes->launch("claude", [](bool) { ADD_FAILURE() << "nothing was launched"; }));

  struct Report {
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
  };
  // The callback shares ownership of the report, so it can still write to it if an assertion ends
  // the test before the launch has finished.
  auto report = std::make_shared<Report>();
  ASSERT_TRUE(fixes->launch("dot", [report](bool started) {
    // The result is stored before `done`, so a waiter that sees `done` also reads the final
    // result.
    report->started = started;
    report->done = true;
  }));
  ASSERT_TRUE(testsupport::wait_until([&] { return report->done.load(); }));
  EXPECT_TRUE(report->started.load());  // once its window showed
  // The callback's word is not enough: the desktop's own list must show the app under the entry's
  // class.
  EXPECT_TRUE(testsupport::wait_until([&] {
    for (const auto& app : x11->running())
      if (app.bundle_id == "com.openai.chat") return true;
    return false;
  }));
}

TEST_F(DesktopFixesTest, PagesSettingsAndBlackHole) {
  testsupport::FakeTool browser(env.bin(), "xdg-open");
  auto panes = std::make_shared<platform::FakeSettingsPanes>();
  testsupport::SoundServer sound(env.root() / "sound");
  // No address is passed, so libpulse's own choice has to lead to the private server, which must
  // therefore be running by now.
  auto connection = Connection::connect();
  PulseDevices devices(connection);
  auto fixes = desktopFixes(nullptr, platform::default_opener({.tool = browser.path().string()}), panes, connection);

  fixes->openPage("https://claude.ai/download");
  // openPage returns before its thread has run the tool, so the call is waited for before its
  // arguments are read.
  EXPECT_TRUE(testsupport::wait_until([&] { return !browser.calls().empty(); }));
  EXPECT_EQ(browser.calls().at(0).argv, std::vector<std::string>{"https://claude.ai/download"});

  EXPECT_TRUE(fixes->openAccessibilitySettings());
  // The failing call is recorded too, which is why two openings are expected below although only
  // one succeeded.
  panes->fail_with("no settings here");
  EXPECT_FALSE(fixes->openAccessibilitySettings());
  EXPECT_EQ(panes->opened(), (std::vector<platform::SettingsPane>(2, platform::SettingsPane::accessibility)));

  // Without a matching sink at the start, the one found after the fix can only be the one it made.
  EXPECT_EQ(devices.blackHoleDevice(), std::nullopt);
  fixes->addBlackHole();
  EXPECT_TRUE(testsupport::wait_until([&] { return devices.blackHoleDevice().has_value(); }, 10s));
  // This asks the server itself, by sink name, where the check above went through the cache and
  // the description.
  EXPECT_NE(sound.pactl({"list", "short", "sinks"}).find("blackhole_2ch"), std::string::npos);
}

}  // namespace
}  // namespace mirelo::pulse
