// Foreground transfer, hits and presses: the rule forms with their callbacks, and the live
// operations on the scripted machine (frontmost in virtual time, clicks reaching the element
// under their point).

#include "helpers/mirelo/foreground.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/mirelo/automation.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using platform::AxActionResult;
using platform::FakeAxElement;

// Checks the answer and the cost of the polling: a refused request makes no check, and otherwise
// there is one pause fewer than checks.
TEST(ForegroundRules, StableForeground) {
  struct Case {
    std::string name;
    int code;
    std::function<bool(int check)> front;  // checks numbered from 1
    std::pair<int, bool> result;
    int checks, pauses;
  };
  // A lost check sets the run back to 0. Lost on the third, the run of five takes checks 4 to 8,
  // with 7 pauses. Lost on every fifth, the longest run is four, so all 27 checks are spent.
  const std::vector<Case> cases = {
      {"refused", 3, [](int) { return true; }, {3, false}, 0, 0},
      {"always in front", 0, [](int) { return true; }, {0, true}, 5, 4},
      {"lost on the third check", 0, [](int c) { return c != 3; }, {0, true}, 8, 7},
      {"lost on every fifth check", 0, [](int c) { return c % 5 != 0; }, {0, false}, 27, 26},
      {"four in a row are not enough", 0, [](int c) { return c <= 4; }, {0, false}, 27, 26},
      {"never", 0, [](int) { return false; }, {0, false}, 27, 26},
  };
  for (const auto& c : cases) {
    int checks = 0, pauses = 0;
    auto result = requestStableForeground([&] { return c.code; }, [&] { return c.front(++checks); }, [&] { ++pauses; });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(checks, c.checks) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
  }
}

TEST(ForegroundRules, RetriesPrepareBetweenAttempts) {
  std::vector<int> prepared, attempted;
  auto prepare = [&](int i) { prepared.push_back(i); };
  auto third = [&](int i) {
    attempted.push_back(i);
    return i == 2;
  };
  EXPECT_TRUE(retryForeground(3, prepare, third));
  EXPECT_EQ(prepared, (std::vector<int>{1, 2}));
  EXPECT_EQ(attempted, (std::vector<int>{0, 1, 2}));

  prepared.clear();
  attempted.clear();
  // With 0 attempts neither callback may run: the lists were just cleared, and the single 1 found
  // below comes from the call with two attempts.
  EXPECT_FALSE(retryForeground(0, prepare, third));
  EXPECT_FALSE(retryForeground(2, prepare, third));
  EXPECT_EQ(prepared, (std::vector<int>{1}));
}

TEST(ForegroundRules, HitOwnershipWalksThirtyTwoElements) {
  // Element n's parent is n + 1.
  int parents = 0;
  auto parent = [&](const int& n) -> std::optional<int> {
    ++parents;
    return n + 1;
  };
  EXPECT_TRUE(ownsHit(5, std::optional<int>(5), 1, 1, parent));
  EXPECT_TRUE(ownsHit(31, std::optional<int>(0), 1, 1, parent));  // the 31st ancestor
  // The walk compares elements 0 to 31, which makes 32 comparisons, and stops before 32.
  EXPECT_FALSE(ownsHit(32, std::optional<int>(0), 1, 1, parent));
  EXPECT_FALSE(ownsHit(5, std::optional<int>(), 1, 1, parent));
  parents = 0;
  EXPECT_FALSE(ownsHit(5, std::optional<int>(5), 1, 2, parent));  // another process: no walk at all
  EXPECT_EQ(parents, 0);
  // A chain that ends before reaching the element.
  const std::map<std::string, std::string> up = {{"AXImage", "stop"}, {"AXStaticText", "talk"}};
  auto mapped = [&](const std::string& s) -> std::optional<std::string> {
    auto it = up.find(s);
    return it == up.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_TRUE(ownsHit(std::string("stop"), std::optional<std::string>("AXImage"), 1, 1, mapped));
  EXPECT_FALSE(ownsHit(std::string("stop"), std::optional<std::string>("AXStaticText"), 1, 1, mapped));
}

// The centre is (-410 + 25, 500 + 16) = (-385, 516), inside a window reaching from x -1000 to
// -280. Moved to x 390 the centre is 415, past the right edge.
TEST(ForegroundRules, ClickGeometry) {
  const Frame f{-410, 500, 50, 32};
  const Frame w{-1000, 40, 720, 600};
  EXPECT_EQ(callClickCenter(f, w), (Point{-385, 516}));
  EXPECT_EQ(callClickCenter({}, w), std::nullopt);
  EXPECT_EQ(callClickCenter({390, 500, 50, 32}, w), std::nullopt);

  std::vector<MouseEvent> posted;
  EXPECT_TRUE(sendCallClick(f, w, [] { return true; }, [&](const MouseEvent& e) { posted.push_back(e); }));
  EXPECT_EQ(posted, (std::vector<MouseEvent>{{MouseEventType::leftMouseDown, {-385, 516}, 1},
                                             {MouseEventType::leftMouseUp, {-385, 516}, 1}}));
  // maySend is asked after the geometry and before the first event, so a refusal leaves no down
  // event without its up.
  EXPECT_FALSE(sendCallClick(f, w, [] { return false; }, [](const MouseEvent&) { FAIL() << "posted"; }));
  EXPECT_EQ(frameText({120, 40, 80, 24}), "(120.0, 40.0, 80.0, 24.0)");
  EXPECT_EQ(frameText({-385.5, 0.25, 1e16, 3}), "(-385.5, 0.25, 1e+16, 3.0)");
}

TEST(ForegroundRules, StartSequence) {
  // dot and one other seat cover both answers of seatMethod; the recorded events show that the
  // order is the same and only the method differs.
  for (const std::string seat : {"dot", "claude"}) {
    std::vector<std::string> events;
    auto target = startWindow(
        seat,
        [&] {
          events.push_back("expose");
          return RoomResult<>{};
        },
        [&] {
          events.push_back("activate");
          return RoomResult<>{};
        },
        [&]() -> RoomResult<std::string> {
          events.push_back("resolve");
          return std::string("start");
        },
        [&](const std::string& t, CallAttempt method) -> RoomResult<> {
          events.push_back(std::string(rawValue(method)) + " " + t);
          return {};
        });
    ASSERT_TRUE(target) << seat;
    EXPECT_EQ(*target, "start");
    EXPECT_EQ(events, (std::vector<std::string>{"expose", "activate", "resolve",
                                                seat == "dot" ? "HID click start" : "AXPress start"}));
  }
  bool resolved = false, dispatched = false;
  // This is the form without an expose step, which the overload fills with one that succeeds, so
  // activation is the first thing that can fail.
  auto failed = startWindow(
      "claude", [] { return RoomResult<>(roomFailure("foreground unconfirmed")); },
      [&]() -> RoomResult<int> {
        resolved = true;
        return 1;
      },
      [&](int, CallAttempt) -> RoomResult<> {
        dispatched = true;
        return {};
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(replyText(failed.error()), "foreground unconfirmed");
  EXPECT_FALSE(resolved || dispatched);
  auto unresolved = startWindow(
      "dot", [] { return RoomResult<>{}; }, []() -> RoomResult<int> { return roomFailure("Start unavailable"); },
      [&](int, CallAttempt) -> RoomResult<> {
        dispatched = true;
        return {};
      });
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(replyText(unresolved.error()), "Start unavailable");
  EXPECT_FALSE(dispatched);
}

// A guest, pid 601, with a window over x 100 to 900 and y 100 to 700, and in it a button whose
// centre is (420, 615). The host, pid 4100, is in front when a test begins, so a test that needs
// the guest there has to bring it forward itself.
class LiveForegroundTest : public ::testing::Test {
 protected:
  LiveForegroundTest() {
    machine.permissions->accessibility = true;
    machine.permissions->posting = true;
    window = machine.addWindow(dot, "ChatGPT", {100, 100, 800, 600});
    machine.focus(dot, window);
    start = machine.addControl(window, "AXButton", "Start voice chat", {400, 600, 40, 30});
    machine.onClick(start, [&] { ++startClicks; });
    host = machine.addApp(4100, "tolvekos", "TolvekOS");
    hostWindow = machine.addWindow(host, "TolvekOS", {0, 0, 1400, 900});
    machine.focus(host, hostWindow);
    machine.workspace->bringForward(4100);
  }

  RunningApp guestApp() { return *machine.guestApps->runningGuest("dot"); }
  ElementRef windowOf(std::int32_t pid) { return axElement(machine.guestDesktop->application(pid), "AXFocusedWindow"); }
  // Relies on the button being the window's first child; the fixture adds it before the tests add
  // other controls.
  ElementRef startButton() { return axChildren(windowOf(601)).front(); }

  // Declared first because hands and dot are built from it, and members are built in the order of
  // their declaration.
  sim::Machine machine;
  CallAutomation hands{machine.platform()};
  std::shared_ptr<FakeAxElement> dot = machine.addGuest("dot", 601);
  std::shared_ptr<FakeAxElement> window, start, host, hostWindow;
  int startClicks = 0;
};

TEST_F(LiveForegroundTest, TransferPollsUntilFiveInARow) {
  // Read 1 is "before"; the polls follow; the lost poll is the third.
  machine.workspace->setScript([](int read, std::optional<platform::RunningApp> front) {
    return read == 4 ? std::nullopt : front;
  });
  EXPECT_TRUE(hands.transferForegroundOnce(guestApp()));
  // Polls 1 and 2 succeed, 3 is lost and 4 to 8 make the run of five. Eight polls have 7 pauses of
  // 75 ms, the 525 ms of the log line.
  EXPECT_EQ(machine.clock->slept(), std::vector<double>(7, 0.075));
  EXPECT_EQ(machine.log->containing("activation"),
            std::vector<std::string>{"activation method=AXFrontmost yield=unneeded host=4100 "
                                     "target=com.openai.chat/601 before=tolvekos/4100 status=0 accepted=true "
                                     "front=com.openai.chat/601 confirmed=true ms=525"});

  // Lost on every fifth poll: never stable, 27 polls.
  machine.workspace->setFrontmost(std::nullopt);
  // The read counter goes on from the first part, so the script subtracts this value; the "before"
  // read becomes poll 0 and is left out of the losses.
  const int reads = machine.workspace->reads();
  machine.workspace->setScript([reads](int read, std::optional<platform::RunningApp> front) {
    const int poll = read - reads - 1;
    return poll > 0 && poll % 5 == 0 ? std::nullopt : front;
  });
  EXPECT_FALSE(hands.transferForegroundOnce(guestApp()));
  // The last read counts as poll 28 in the script, which is not a multiple of 5, so the log shows
  // the guest in front although the transfer was not confirmed. 26 pauses of 75 ms make the 1,950
  // ms.
  EXPECT_EQ(machine.workspace->reads() - reads, 29);  // before, 27 polls, after
  EXPECT_NE(machine.log->lines().back().find("before=unknown/-1 status=0 accepted=true front=com.openai.chat/601 "
                                             "confirmed=false ms=1950"),
            std::string::npos)
      << machine.log->lines().back();
}

TEST_F(LiveForegroundTest, ThreeTriesWithPreparation) {
  // A refused activation skips the polls, so the only sleeps are the two settles of 0.25 s before
  // the second and third tries.
  machine.launcher->refuse_activation(true);
  auto second = machine.addWindow(dot, "Other", {100, 100, 800, 600});
  window->set("AXMinimized", true);
  second->set("AXMinimized", true);
  const auto failed = hands.activateGuest("dot", 601);
  ASSERT_FALSE(failed);
  EXPECT_EQ(replyText(failed.error()), "Call could not bring dot to the foreground.");
  EXPECT_EQ(machine.log->containing("accepted=false").size(), 3u);  // refused: no polls
  EXPECT_EQ(machine.log->containing("activation unminimise status=1").size(), 2u);
  EXPECT_EQ(machine.clock->slept(), (std::vector<double>{0.25, 0.25}));
  EXPECT_EQ(machine.log->lines().back(), "Call could not bring dot to the foreground.");

  // One window still open: nothing is unminimised.
  second->set("AXMinimized", false);
  machine.launcher->refuse_activation(false);
  // The first try polls for 1.95 s and the settle adds 0.25 s, so 3 s is reached 0.8 s into the
  // second try's polls.
  machine.workspace->setActivationDelay(3s);  // comes forward during the second try
  ASSERT_TRUE(hands.activateGuest("dot", 601));
  EXPECT_EQ(machine.log->containing("unminimise").size(), 2u);
  EXPECT_EQ(machine.log->containing("confirmed=true").size(), 1u);

  EXPECT_EQ(replyText(hands.activateGuest("dot", 602).error()), "Call could not bind the running dot process.");
  machine.addGuest("claude", 701, "com.example.claude");
  EXPECT_EQ(replyText(hands.activateGuest("claude", 701).error()), "Call could not bind the running claude process.");
}

TEST_F(LiveForegroundTest, EachDispatchFailurePostsNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    CallAttempt method;
    std::string failure;
  };
  const std::string frameless = "Call found Start voice chat without a usable window frame.";
  const std::string unverified = "Call could not verify the foreground hit on Start voice chat.";
  auto other = machine.addApp(801, "other", "Other");
  auto otherWindow = machine.addWindow(other, "Other", {0, 0, 1920, 1080});
  // A case spoils one condition of the dispatch. At x 890 the centre is 910, beyond the window's
  // edge at 900. For the display case the window moves along with the button, so it still contains
  // the centre at x 2020 and only the displays can refuse it.
  const std::vector<Case> cases = {
      {"no frame", [&] { start->unset("AXSize"); }, CallAttempt::click, frameless},
      {"no width", [&] { start->frame({400, 600, 0, 30}); }, CallAttempt::click, frameless},
      {"centre outside the window", [&] { start->frame({890, 600, 40, 30}); }, CallAttempt::press, frameless},
      {"off every display", [&] { start->frame({2000, 600, 40, 30}); window->frame({1900, 0, 800, 900}); },
       CallAttempt::press, frameless},
      {"no posting permission", [&] { machine.permissions->posting = false; }, CallAttempt::click,
       kPostingForClick},
      {"guest not in front", [&] { machine.workspace->bringForward(4100); }, CallAttempt::click, unverified},
      {"disabled", [&] { start->set("AXEnabled", false); }, CallAttempt::press, unverified},
      {"moved after the first read",
       [&] {
         // The script runs when the frontmost app is read, so the button moves by 1 after its
         // frame was first taken; the dispatch has to read the frame again and compare.
         machine.workspace->setScript([&](int, std::optional<platform::RunningApp> front) {
           start->frame({401, 600, 40, 30});
           return front;
         });
       },
       CallAttempt::click, unverified},
      {"covered by another app", [&] { machine.addControl(otherWindow, "AXButton", "Cover", {380, 590, 100, 60}); },
       CallAttempt::click, unverified},
      {"another element under it", [&] { machine.addControl(window, "AXButton", "Overlay", {380, 590, 100, 60}); },
       CallAttempt::press, unverified},
      {"hit test failing", [&] { machine.accessibility->system()->fail_hit_tests(true); }, CallAttempt::press,
       unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what earlier cases changed. The controls Cover and Overlay are not removed, so a case
    // placed after the two that add them would still find them there.
    start->frame({400, 600, 40, 30}).set("AXEnabled", true);
    window->frame({100, 100, 800, 600});
    machine.permissions->posting = true;
    machine.accessibility->system()->fail_hit_tests(false);
    machine.workspace->setScript(nullptr);
    machine.workspace->bringForward(601);
    c.arrange();
    const auto sent = hands.dispatchVoiceButton(startButton(), windowOf(601), 601, "Start voice chat", c.method);
    ASSERT_FALSE(sent);
    EXPECT_EQ(replyText(sent.error()), c.failure);
    EXPECT_EQ(machine.log->lines().back(), c.failure);
    // Checked for clicks and presses alike: a method that fails must not fall back to the other
    // one.
    EXPECT_TRUE(machine.input->events().empty());
    EXPECT_TRUE(machine.actions->performed().empty());
    EXPECT_EQ(startClicks, 0);
  }
}

TEST_F(LiveForegroundTest, ClickAndPress) {
  machine.workspace->bringForward(601);
  // The hit lands on the button's own label: still the button.
  auto text = FakeAxElement::make("label", 601);
  text->facts("AXStaticText");
  start->add_child(text);
  // The area covers the button's centre (420, 615), so the hit test answers the label, and
  // ownership is found one step up, at its parent.
  machine.accessibility->add_hit({410, 605, 20, 20}, text);

  ASSERT_TRUE(hands.dispatchVoiceButton(startButton(), windowOf(601), 601, "Start voice chat", CallAttempt::click));
  EXPECT_EQ(startClicks, 1);
  EXPECT_EQ(machine.clicks(), std::vector<std::string>{"label"});  // what lay under the point
  ASSERT_EQ(machine.input->events().size(), 2u);
  // 400 + 40 / 2 and 600 + 30 / 2 give the point. Type 1 is the button going down and 2, checked
  // below, its release.
  EXPECT_EQ(std::get<platform::MouseEvent>(machine.input->events()[0]),
            (platform::MouseEvent{.type = 1, .button = platform::MouseButton::left, .click_state = 1, .at = {420, 615}}));
  EXPECT_EQ(std::get<platform::MouseEvent>(machine.input->events()[1]).type, 2);
  const auto lines = machine.log->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Start voice chat frame=(400.0, 600.0, 40.0, 30.0) method=HID click");
  EXPECT_EQ(lines[lines.size() - 2], "hit status=0 pid=601 role=AXStaticText owned=true");
  EXPECT_EQ(lines.back(), "Start voice chat HID posted");

  // A press needs no posting permission; a refused press is not a failure here.
  machine.permissions->posting = false;
  // The refusal shows only in the log's status=1, and the dispatch succeeds, so a caller cannot
  // take success as proof that the press worked.
  machine.actions->script(start, "AXPress", [] { return AxActionResult::refused; });
  ASSERT_TRUE(hands.dispatchVoiceButton(startButton(), windowOf(601), 601, "Talk", CallAttempt::press));
  EXPECT_EQ(machine.actions->performed(),
            (std::vector<platform::FakeAxActions::Performed>{{"Start voice chat", "AXPress", AxActionResult::refused}}));
  EXPECT_EQ(machine.log->lines().back(), "Talk AXPress status=1");
  // Still the two events of the click: a press goes through the accessibility action and posts no
  // pointer event.
  EXPECT_EQ(machine.input->events().size(), 2u);
}

TEST_F(LiveForegroundTest, RestoreGivesTheForegroundBackOnlyFromTheGuest) {
  // Made while the host is in front; it holds the host and window that restore later brings back.
  const RequestingRoom room = RequestingRoom::make(hands);
  ASSERT_TRUE(room.host);
  EXPECT_EQ(room.host->pid, 4100);
  ASSERT_TRUE(room.window);

  // The owner moved on to another app: left alone.
  machine.addApp(801, "other", "Other");
  machine.workspace->bringForward(801);
  // restore is told the guest's pid and acts only when that process is in front, so here, with 801
  // there, nothing is activated.
  room.restore(hands, 601);
  EXPECT_TRUE(machine.launcher->activated().empty());

  // The guest in front: the host comes forward and its window is raised.
  machine.workspace->bringForward(601);
  room.restore(hands, 601);
  EXPECT_EQ(machine.launcher->activated(), (std::vector<pid_t>{4100, 4100}));  // AXFrontmost, then AXRaise
  EXPECT_EQ(machine.workspace->frontmost()->pid, 4100);

  // No host among the running apps: nothing.
  machine.parentPID = 4999;
  const RequestingRoom orphan = RequestingRoom::make(hands);
  EXPECT_FALSE(orphan.host);
  machine.workspace->bringForward(601);
  orphan.restore(hands, 601);
  // The count is cumulative: the two activations of the host above and none from orphan, although
  // the guest was in front.
  EXPECT_EQ(machine.launcher->activated().size(), 2u);
}

}  // namespace
}  // namespace mirelo
