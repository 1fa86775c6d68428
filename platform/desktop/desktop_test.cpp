// The desktop services on real parts: a real instance socket between two claims, and a real
// X11 key grab on a private Xvfb, pressed through the XTEST extension.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/desktop/hotkeys.h"
#include "platform/desktop/instance.h"
#include "platform/desktop/notifications.h"
#include "tests/support/xvfb.h"
#include "tests/support/env.h"

// Last: Xlib defines macros (None, Status, True) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::desktop::claim_instance;

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> got;
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

class DesktopTest : public testsupport::IsolatedTest {};

TEST_F(DesktopTest, SecondClaimHandsItsLinksToTheFirst) {
  const fs::path path = env.root() / "run" / "tolvekos.instance";
  auto inbox = std::make_shared<Inbox>();
  auto first = claim_instance(path, {"tolvekos://first"}, [inbox](std::vector<std::string> links) {
    std::lock_guard lock(inbox->mutex);
    inbox->got.push_back(std::move(links));
    inbox->changed.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->server);  // nobody listened: this one is the running instance

  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = claim_instance(path, {"tolvekos://open?x=1", "tolvekos://two"}, [](auto) { FAIL(); });
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->server);
  ASSERT_TRUE(inbox->wait_for(1));
  EXPECT_EQ(inbox->got[0], (std::vector<std::string>{"tolvekos://open?x=1", "tolvekos://two"}));

  // A program that ended without removing its socket leaves a stale one: the next takes over.
  first->server.reset();
  EXPECT_FALSE(fs::exists(path));
  {
    auto stale = platform::desktop::InstanceServer::listen(path, [](auto) {});
    ASSERT_TRUE(stale);
    ::unlink(path.c_str());
    // Recreate a dead socket file at the path.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto again = claim_instance(path, {}, [](auto) {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->server);

  // Something that is no socket is never removed.
  const fs::path plain = env.root() / "plain";
  std::ofstream(plain) << "keep";
  auto refused = claim_instance(plain, {}, [](auto) {});
  EXPECT_FALSE(refused);
  EXPECT_TRUE(fs::exists(plain));
}

TEST_F(DesktopTest, SuperEscapeReachesTheRegistrationUnderX11) {
  xvfbtest::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";

  auto inbox = std::make_shared<Inbox>();
  auto hotkeys = platform::desktop::x11_hotkeys(xvfb.display());
  auto stop = platform::Shortcut::global_stop();
  auto registered = hotkeys->register_shortcut(stop, [inbox](const platform::Shortcut& s, platform::KeyState k) {
    std::lock_guard lock(inbox->mutex);
    inbox->got.push_back({platform::to_string(s), k == platform::KeyState::pressed ? "pressed" : "released"});
    inbox->changed.notify_all();
  });
  ASSERT_TRUE(registered) << registered.error();

  // Another client cannot take the same chord.
  auto rival = platform::desktop::x11_hotkeys(xvfb.display());
  auto taken = rival->register_shortcut(stop, [](auto&, auto) {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), platform::kHotKeysUnavailable);

  // Super+Escape, with Num Lock on as many keyboards have it.
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  KeyCode super = XKeysymToKeycode(d, XK_Super_L), escape = XKeysymToKeycode(d, XK_Escape);
  KeyCode numlock = XKeysymToKeycode(d, XK_Num_Lock);
  XTestFakeKeyEvent(d, numlock, True, 0);
  XTestFakeKeyEvent(d, numlock, False, 0);
  XTestFakeKeyEvent(d, super, True, 0);
  XTestFakeKeyEvent(d, escape, True, 0);
  XTestFakeKeyEvent(d, escape, False, 0);
  XTestFakeKeyEvent(d, super, False, 0);
  XFlush(d);
  ASSERT_TRUE(inbox->wait_for(2));
  EXPECT_EQ(inbox->got[0], (std::vector<std::string>{platform::to_string(stop), "pressed"}));
  EXPECT_EQ(inbox->got[1], (std::vector<std::string>{platform::to_string(stop), "released"}));

  // Escape alone is no shortcut; after unregister the chord is free for others.
  XTestFakeKeyEvent(d, escape, True, 0);
  XTestFakeKeyEvent(d, escape, False, 0);
  XSync(d, False);
  ASSERT_TRUE(hotkeys->unregister(stop));
  EXPECT_TRUE(rival->register_shortcut(stop, [](auto&, auto) {}));
  XCloseDisplay(d);
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(inbox->mutex);
  EXPECT_EQ(inbox->got.size(), 2u);
}

TEST_F(DesktopTest, WithoutADisplayOrBusTheServicesSayUnavailable) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  auto hotkeys = platform::desktop::x11_hotkeys();
  auto registered = hotkeys->register_shortcut(platform::Shortcut::global_stop(), [](auto&, auto) {});
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), platform::kHotKeysUnavailable);

  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (env.root() / "no-bus").string()).c_str(), 1);
  auto notifier = platform::desktop::dbus_notifier();
  EXPECT_EQ(notifier->permission_state(), platform::NotificationPermission::denied);
  auto sent = notifier->notify("t", "b");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), platform::kNotificationsUnavailable);
}

}  // namespace
