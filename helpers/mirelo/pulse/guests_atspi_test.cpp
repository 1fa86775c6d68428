// The call automation on a real desktop: Xvfb, a private session bus with the accessibility
// bus, and the GTK 3 guest stand-in installed as ChatGPT.desktop and Claude.desktop. The
// guests' own log says how each control was pressed.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/mirelo/automation.h"
#include "helpers/mirelo/pulse/guests.h"
#include "helpers/mirelo/pulse/platform.h"
#include "helpers/mirelo/sim/sim.h"
#include "platform/desktop/atspi.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/desktop/x11_input.h"
#include "platform/screen_permissions.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/xdg.h"

namespace mirelo::pulse {
namespace {

using namespace std::chrono_literals;

// Gives the window the input focus without raising it.
void focusOnly(std::uint32_t xid) {
  // A null display name makes xcb use DISPLAY, which must already name the test's X server.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, xid, XCB_CURRENT_TIME);
  // xcb only queues the focus request. Waiting for a reply to a later request proves that the
  // server has handled it; disconnecting right away could lose it. The reply is allocated with
  // malloc, hence std::free.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// A test first calls automation() and then guest(), because guest() looks at the desktop through
// the automation's own platform. Each guest is a process that ends with the pointer returned for
// it, so a test must hold that pointer for as long as it needs the app.
class GuestCallsOnAtspi : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(session.error(), "");
    // The desktop entries' folders stand in for the system's, so the session bus (which needs
    // the system's schemas) starts first; the entries' DISPLAY is the session's.
    ::setenv("DISPLAY", session.display().c_str(), 1);
    // Exec is never used here: guest() starts the programs itself. The entries only tie each seat
    // to a window class.
    xdg.add_entry("ChatGPT.desktop", "Type=Application\nName=ChatGPT\nExec=/bin/false\nStartupWMClass=com.openai.chat\n");
    xdg.add_entry("Claude.desktop",
                  "Type=Application\nName=Claude\nExec=/bin/false\nStartupWMClass=com.anthropic.claudefordesktop\n");
  }

  // The helper's seam on this desktop, its log kept; `parent` stands for the helper's parent.
  CallAutomation& automation(std::optional<std::int32_t> parent = {}) {
    // One desktop object serves both the accessibility permission and the search for running
    // guests, so they see the same session.
    auto x11 = platform::desktop::x11_desktop();
    auto trust = platform::permissions_of(platform::desktop::atspi_accessibility(x11),
                                          platform::unavailable_screen_capture());
    auto clock = systemClock();
    // A second call would replace the automation and leave references from the first one dangling,
    // so each test calls this once.
    hands = std::make_unique<CallAutomation>(Platform{.clock = clock,
                                                      .log = log,
                                                      .permissions = desktopPermissions(trust, platform::desktop::x11_input(), clock),
                                                      .devices = nullptr,
                                                      .guestApps = guestApps(x11),
                                                      .guestDesktop = desktopGuests({.parentPID = parent})});
    return *hands;
  }

  // A guest app in a scene, up on the accessibility bus with its windows.
  std::unique_ptr<testsupport::Probe> guest(const std::string& seat, const std::string& scene, int x = 100,
                                            std::vector<std::string> extra = {}) {
    // The name has to equal the entry's StartupWMClass, or the seat's app would not be found as
    // running. With the default x the geometry is "100,100,600,400": left, top, width, height.
    std::vector<std::string> args = {"--seat",  seat,  "--name", seat == "dot" ? "com.openai.chat" : "com.anthropic.claudefordesktop",
                                     "--scene", scene, "--geometry", std::to_string(x) + ",100,600,400"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto program = session.start_program(testsupport::gtk3_guest_program(), args);
    if (!program) return nullptr;
    auto& guests = *hands->platform().guestDesktop;
    // A started process is not yet on the accessibility bus, and it may appear there before its
    // windows do. Looking for controls sooner could find none.
    const bool up = testsupport::wait_until([&] {
      auto app = guests.application(program->pid());
      return app && !axList(app, "AXWindows").empty();
    });
    // On a timeout the pointer goes out of scope, which ends the program, and the caller gets
    // null.
    return up ? std::move(program) : nullptr;
  }

  // The order of these members matters: the session has to start before the private entry folders
  // take the place of the system's, and `hands`, declared last, is destroyed first, while the
  // session is still up.
  testsupport::DesktopSession session;
  testsupport::XdgDesktop xdg{env.root()};
  std::shared_ptr<sim::SimLog> log = std::make_shared<sim::SimLog>();
  std::unique_ptr<CallAutomation> hands;
};

TEST_F(GuestCallsOnAtspi, TargetActivationAndAClickByPointer) {
  auto& hands = automation();
  // At x=900 this window lies clear of the other guest, which spans 100 to 700, so a later click
  // on that one cannot land here.
  auto other = guest("claude", "idle", 900);  // in front at first
  auto dot = guest("dot", "idle");
  ASSERT_TRUE(dot && other) << session.error();
  ASSERT_TRUE(hands.activateGuest("claude", other->pid()));

  auto target = hands.callTarget("dot");
  // Two checks: the lookup itself succeeded, and it found a target.
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->controls.chrome, VoiceChrome::idle);
  EXPECT_EQ((*target)->controls.startName, "start voice chat");
  EXPECT_EQ(axString((*target)->owner, "AXTitle"), "ChatGPT");
  // The first 36 characters stop just after "front=false wi", before the window counts. Claude was
  // activated above, so this guest is not in front.
  EXPECT_EQ(hands.callTargetDiagnostic("dot").substr(0, 36), "app=com.openai.chat ? front=false wi");

  ASSERT_TRUE(hands.activateGuest("dot", dot->pid()));
  EXPECT_EQ(log->containing("target=com.openai.chat/" + std::to_string(dot->pid())).size(), 1u);
  // One confirmation for each activation so far, Claude's and this one.
  EXPECT_EQ(log->containing("confirmed=true").size(), 2u);
  EXPECT_TRUE(hands.guestFront(dot->pid()));

  ASSERT_TRUE(hands.dispatchVoiceButton((*target)->element, (*target)->owner, dot->pid(), "start voice chat",
                                        CallAttempt::click));
  // The guest's own log proves that the click arrived as a pointer event and not as an
  // accessibility action.
  EXPECT_TRUE(dot->wait_for("pressed Start voice chat by=pointer"));
  EXPECT_EQ(log->containing("start voice chat HID posted").size(), 1u);
  // The guest now shows its session controls.
  EXPECT_TRUE(testsupport::wait_until([&] {
    auto now = hands.callTarget("dot");
    return now && *now && (*now)->controls.chrome == VoiceChrome::live;
  }));
}

TEST_F(GuestCallsOnAtspi, APressByActionAndACoveredControlRefused) {
  auto& hands = automation();
  auto claude = guest("claude", "idle");
  ASSERT_TRUE(claude) << session.error();
  ASSERT_TRUE(hands.activateGuest("claude", claude->pid()));
  auto target = hands.resolveCallTarget("claude");
  ASSERT_TRUE(target && *target);
  // The same call as for a click, but with `press` it goes through the control's accessibility
  // action, as the guest's "by=action" confirms.
  ASSERT_TRUE(hands.dispatchVoiceButton((*target)->element, (*target)->owner, claude->pid(), "talk with claude",
                                        CallAttempt::press));
  EXPECT_TRUE(claude->wait_for("pressed Talk with Claude by=action"));
  EXPECT_EQ(log->containing("talk with claude AXPress status=0").size(), 1u) << testing::PrintToString(log->lines());

  // Another window over the end button while the guest keeps the focus: nothing is sent.
  std::optional<GuestCallTarget> live;
  // The guest changes its controls some time after the press. The live target is copied out, since
  // the button's element is needed for the frame and the refused click below.
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto now = hands.callTarget("claude");
    if (now && *now && (*now)->controls.chrome == VoiceChrome::live) live = **now;
    return live.has_value();
  }));
  const auto frame = axFrame(live->element);
  ASSERT_TRUE(frame);
  // The cover starts 10 pixels left of and above the button and measures 200 by 80. For a button
  // at 400,300 it spans 390 to 590 and 290 to 370, enough for a button of up to 190 by 70.
  auto cover = session.start_probe({"--geometry", std::to_string(static_cast<int>(frame->x) - 10) + "," +
                                                      std::to_string(static_cast<int>(frame->y) - 10) + ",200,80"});
  ASSERT_TRUE(cover) << session.error();
  // Activating the guest would raise it above the cover. Moving only the focus leaves the guest in
  // front by focus while the cover is still what lies under the pointer.
  focusOnly(claude->xid());
  ASSERT_TRUE(testsupport::wait_until([&] { return hands.guestFront(claude->pid()); }));
  const auto refused = hands.dispatchVoiceButton(live->element, live->owner, claude->pid(), "end conversation",
                                                 CallAttempt::click);
  ASSERT_FALSE(refused);
  EXPECT_EQ(replyText(refused.error()), "Call could not verify the foreground hit on end conversation.");
  // The hit test found the cover's process at the button's place, and this is the ground for
  // refusing.
  EXPECT_EQ(log->containing("hit status=0 pid=" + std::to_string(cover->pid())).size(), 1u);
  // A click sent by mistake would need a moment to be logged. Without the pause the two checks
  // below could pass too early.
  std::this_thread::sleep_for(300ms);
  for (const auto& line : claude->lines()) EXPECT_EQ(line.find("End conversation"), std::string::npos) << line;
  for (const auto& line : cover->lines()) EXPECT_EQ(line.find("press"), std::string::npos) << line;
}

TEST_F(GuestCallsOnAtspi, Scenes) {
  auto& hands = automation();
  struct Case {
    std::string seat, scene;
    std::vector<std::string> extra;
    std::optional<VoiceChrome> chrome;  // none: no target
    std::string owner;
  };
  // The two depths mark the limit of the search: a button at depth 39 is found, one at 40 is not.
  // In the voice-window case the owner is the separate conversation window, not the app's main
  // one.
  const std::vector<Case> cases = {
      {"dot", "hidden", {}, VoiceChrome::idle, "ChatGPT"},
      {"dot", "deep", {"--depth", "39"}, VoiceChrome::idle, "ChatGPT"},
      {"dot", "deep", {"--depth", "40"}, std::nullopt, ""},
      {"claude", "ambiguous", {}, std::nullopt, ""},
      {"claude", "settings-window", {}, std::nullopt, ""},
      {"claude", "voice-window", {}, VoiceChrome::live, "Voice conversation with Claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene + " " + (c.extra.empty() ? "" : c.extra.back()));
    // The guest belongs to the loop's body, so it ends before the next case starts. Two guests of
    // one class at once would make the seat's app uncertain.
    auto app = guest(c.seat, c.scene, 100, c.extra);
    ASSERT_TRUE(app) << session.error();
    ASSERT_TRUE(hands.activateGuest(c.seat, app->pid()));
    // Where a target is expected the lookup may be repeated until the controls appear; where none
    // is expected, one attempt is enough.
    auto target = hands.resolveCallTarget(c.seat, c.chrome ? kResolveAttempts : 1);
    // Having no target is a successful answer with an empty value, not an error, so this holds for
    // all the cases.
    ASSERT_TRUE(target);
    ASSERT_EQ(target->has_value(), c.chrome.has_value()) << hands.callTargetDiagnostic(c.seat);
    if (c.chrome) {
      EXPECT_EQ((*target)->controls.chrome, *c.chrome);
      EXPECT_EQ(axString((*target)->owner, "AXTitle"), c.owner);
    }
    if (c.scene == "ambiguous") {
      // An ambiguous window gives no target, just like one without voice controls; this query
      // tells the two apart.
      EXPECT_TRUE(hands.guestChromeAmbiguous(c.seat));
    }
    if (c.scene == "settings-window") {
      // The settings window was seen but not taken for a conversation, so the missing target is
      // not for want of a window.
      EXPECT_NE(hands.callTargetDiagnostic(c.seat).find(" windows=1 conversations=0 "), std::string::npos);
    }
  }
}

TEST_F(GuestCallsOnAtspi, NewChatReachesAnIdleButton) {
  auto& hands = automation();
  auto dot = guest("dot", "coding");
  ASSERT_TRUE(dot) << session.error();
  // This scene offers no voice button at first, so the lookup succeeds with nothing in it.
  // Otherwise the new chat would prove nothing.
  auto none = hands.callTarget("dot");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  int tries = 0;
  auto target = hands.openChatGPTNewChat(dot->pid(), tries);
  ASSERT_TRUE(target) << testing::PrintToString(log->lines());
  // The count comes back through the argument: the first try was enough, which the log's "try=1"
  // confirms below.
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(target->controls.chrome, VoiceChrome::idle);
  EXPECT_FALSE(target->isMenuExtra);
  EXPECT_TRUE(dot->wait_for("pressed New Chat by=action"));
  EXPECT_EQ(log->containing("dot File > New Chat AXPress status=0 try=1").size(), 1u);
}

TEST_F(GuestCallsOnAtspi, RestoreRaisesTheHost) {
  // The host's corner at 700,500 is where the guest's window ends (100 + 600 across, 100 + 400
  // down), so neither covers the other.
  auto host = session.start_probe({"--geometry", "700,500,400,300"});
  ASSERT_TRUE(host) << session.error();
  // The host's process id takes the place of the helper's parent, which makes its window the one
  // to return to.
  auto& hands = automation(host->pid());
  auto dot = guest("dot", "idle");
  ASSERT_TRUE(dot) << session.error();
  auto x11 = platform::desktop::x11_desktop();
  // The room records who is in front when it is made, so the host is activated first. Activation
  // takes time, hence the repeated attempts until both host and window are known.
  ASSERT_TRUE(x11->activate(host->pid()));
  std::optional<RequestingRoom> room;
  ASSERT_TRUE(testsupport::wait_until([&] {
    room = RequestingRoom::make(hands);
    return room->host && room->window;
  }));

  ASSERT_TRUE(hands.activateGuest("dot", dot->pid()));
  // The guest named here is still in front, so the host is brought back.
  room->restore(hands, dot->pid());
  EXPECT_TRUE(hands.guestFront(host->pid()));
  EXPECT_EQ(log->containing("target=tolvekos-probe/" + std::to_string(host->pid())).size(), 1u);

  // Once the owner has moved on, the foreground stays where it is.
  ASSERT_TRUE(hands.activateGuest("dot", dot->pid()));
  // The host comes forward through the desktop directly, as when the owner switches windows, and
  // not through the automation.
  ASSERT_TRUE(x11->activate(host->pid()));
  ASSERT_TRUE(testsupport::wait_until([&] { return hands.guestFront(host->pid()); }));
  // The count is taken once the host is in front. With the guest no longer there, restore must
  // return without attempting an activation, and so without adding a line to the log.
  const std::size_t before = log->lines().size();
  room->restore(hands, dot->pid());
  EXPECT_EQ(log->lines().size(), before);
}

}  // namespace
}  // namespace mirelo::pulse
