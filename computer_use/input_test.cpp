// Input execution over in-memory desktop services and a clock whose sleep only advances it.

#include "computer_use/input.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "computer_use/settings.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "platform/testing/fake_desktop.h"
#include "platform/testing/fakes.h"
#include "tests/support/env.h"

namespace computer_use::mac {
namespace {

using platform::AxRef;
using platform::FakeAxElement;
using platform::InputEvent;
using platform::KeyEvent;
using platform::MouseButton;
using platform::MouseEvent;
using platform::Point;
using platform::RunningApp;
using platform::ScrollEvent;
using namespace std::chrono_literals;

// The application in front and owner of each fake element. kThird is a second running application
// with no accessibility tree, for the cases where something else is opened or takes the front.
constexpr pid_t kApp = 100;
constexpr pid_t kThird = 300;

// Time passes only when the code under test sleeps; every pause is recorded.
struct FakeClock {
  // Held for each access to now and pauses, so a reader on another thread sees a pause together
  // with the time it added.
  std::mutex mutex;
  Timing::Clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;

  // Both functions capture this clock by pointer, so the returned Timing must not be used after
  // the clock is gone. TearDown puts a default Timing back for that reason.
  Timing timing() {
    Timing t;
    t.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      pauses.push_back(d);
      now += d;
    };
    t.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    return t;
  }
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mutex);
    return pauses;
  }
  // The clock starts at its epoch, so this is the sum of all sleeps since the fixture was built. A
  // test that wants the time of one case subtracts an earlier reading.
  Timing::Clock::duration elapsed() {
    std::lock_guard lock(mutex);
    return now - Timing::Clock::time_point{};
  }
};

// A desktop with one 800 by 600 window holding a text field, a button and two lists, trusted and
// ready for input. SetUp installs the fakes as the process-wide services, and the tests then read
// back what was posted, launched or slept.
class Execution : public testsupport::IsolatedTest {
 public:
  void SetUp() override {
    ws->set_frontmost(RunningApp{kApp, "com.example.notes", "Notes"});
    ws->set_running({{kApp, "com.example.notes", "Notes"}, {kThird, "com.example.third", "Third"}});
    app->facts("AXApplication");
    window->facts("AXWindow", "AXStandardWindow", "Notes").frame({0, 0, 800, 600});
    field->facts("AXTextField", "", "Search").frame({20, 40, 200, 24});
    button->facts("AXButton", "", "Apply").frame({400, 80, 30, 20});
    list->facts("AXList", "", "Items").frame({90, 90, 20, 20});
    folder->facts("AXList", "", "Folder").frame({130, 50, 20, 20});
    app->add_child(window);
    window->add_child(field).add_child(button).add_child(list).add_child(folder);
    app->set("AXFocusedWindow", AxRef(window)).set("AXFocusedUIElement", AxRef(field));
    // The focus is set on the system-wide element as well as on the application, since inspection
    // reads it from the first for most actions and from the second for open_app.
    ax->system()->set("AXFocusedUIElement", AxRef(field));
    ax->add_application(kApp, app);
    // The hit areas repeat the frames set above, so a point resolves to the control drawn there:
    // (405, 85) lies in the button's 400 to 430 by 80 to 100.
    ax->add_hit({400, 80, 30, 20}, button);
    ax->add_hit({20, 40, 200, 24}, field);
    ax->add_hit({90, 90, 20, 20}, list);
    ax->add_hit({130, 50, 20, 20}, folder);
    set_services({.accessibility = ax, .workspace = ws, .windows = std::make_shared<platform::FakeWindowList>(),
                  .cursor = cursor,
                  .permissions = std::make_shared<platform::FakePermissions>(), .input = input,
                  .launcher = launcher});
    set_timing(clock.timing());
    // The epoch for the grant must be read after this stop. One read before it would be refused
    // with kCancelledByStop.
    stop_now();
    ASSERT_TRUE(grant_trust(epoch()));
  }
  void TearDown() override {
    stop_now();
    // The installed timing points into this fixture's clock, which is destroyed after TearDown.
    set_timing({});
  }

  // Inspects, executes, then releases as the caller always does.
  core::Status run(const AxAction& action) {
    auto context = inspect(action);
    if (!context) return core::fail(context.error());
    auto done = execute(action, *context, epoch());
    // Runs after a failed execute too, so the events of a failed run include the lifting of
    // whatever it left down. The answer is still that of execute.
    release_inputs();
    return done;
  }

  std::shared_ptr<platform::FakeAccessibility> ax = std::make_shared<platform::FakeAccessibility>();
  std::shared_ptr<platform::FakeWorkspace> ws = std::make_shared<platform::FakeWorkspace>();
  std::shared_ptr<platform::FakeCursor> cursor = std::make_shared<platform::FakeCursor>();
  std::shared_ptr<platform::FakeInput> input = std::make_shared<platform::FakeInput>();
  std::shared_ptr<platform::FakeAppLauncher> launcher = std::make_shared<platform::FakeAppLauncher>();
  FakeClock clock;
  std::shared_ptr<FakeAxElement> app = FakeAxElement::make("app", kApp), window = FakeAxElement::make("window", kApp),
                                 field = FakeAxElement::make("field", kApp), button = FakeAxElement::make("button", kApp),
                                 list = FakeAxElement::make("list", kApp), folder = FakeAxElement::make("folder", kApp);
};

KeyEvent key(std::uint16_t code, bool down, std::uint64_t flags) { return {.code = code, .down = down, .flags = flags}; }
// The click state is 1 for a first click and for each event of a drag, 2 for the second click of a
// pair, and 0 for a plain move.
MouseEvent mouse(int type, std::int64_t state, Point at, MouseButton b = MouseButton::left) {
  return {.type = type, .button = b, .click_state = state, .at = at};
}

TEST_F(Execution, ChordsPressEachModifierOnceAndReleaseInReverse) {
  ASSERT_TRUE(run({.kind = "key", .key = "K", .modifiers = std::vector<std::string>{"Cmd", "shift"}}));
  const std::uint64_t cs = kCommandFlag | kShiftFlag;
  // A modifier's own press already carries its flag and its release no longer does: shift goes
  // down with command and shift set, and comes up with command alone. "Cmd" and "K" also show that
  // case does not matter.
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{key(55, true, kCommandFlag), key(56, true, cs), key(40, true, cs),
                                                      key(40, false, cs), key(56, false, kCommandFlag), key(55, false, 0)}));

  input->clear();
  // Two names for one modifier count once, so key 55 goes down and up a single time.
  ASSERT_TRUE(run({.kind = "key", .key = "a", .modifiers = std::vector<std::string>{"cmd", "command"}}));
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{key(55, true, kCommandFlag), key(0, true, kCommandFlag),
                                                      key(0, false, kCommandFlag), key(55, false, 0)}));
  EXPECT_TRUE(held().keys.empty());

  // A key the desktop cannot make fails before anything is held; nothing is left down.
  input->clear();
  input->refuse_code(40);
  // Shift is already down when code 40 is refused. The second event is release_inputs lifting it,
  // not part of the failed chord.
  EXPECT_EQ(run({.kind = "key", .key = "k", .modifiers = std::vector<std::string>{"shift"}}).error(), kNoKeyboardEvent);
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{key(56, true, kShiftFlag), key(56, false, 0)}));
}

TEST_F(Execution, KeyNames) {
  struct Case {
    std::string name;
    core::Result<std::uint16_t> code;
  };
  // Names are matched before numbers: "5" is the digit key with code 23, while "+5" is no name and
  // parses as code 5. The highest code is 126; 127 parses but is out of range, and 65536 does not
  // fit 16 bits, so it fails like an unknown name.
  const Case cases[] = {
      {"Enter", 36},  {"return", 36}, {"ESC", 53},   {"126", 126}, {"+0", 0},   {"5", 23},   {"+5", 5},
      {"\\", 42},     {"`", 50},      {"f1", 122},   {"ArrowUp", 126},
      {"f13", core::fail(kUnsupportedKey)},          {"127", core::fail(kUnsupportedKeyCode)},
      {"", core::fail(kUnsupportedKey)},             {"+", core::fail(kUnsupportedKey)},
      {"65536", core::fail(kUnsupportedKey)},        {"-5", core::fail(kUnsupportedKey)},
      {"1 ", core::fail(kUnsupportedKey)},
  };
  for (const auto& c : cases) EXPECT_EQ(key_code(c.name), c.code) << '"' << c.name << '"';
}

TEST_F(Execution, TypingSendsOneWholeCharacterPerPairWithAPauseAfterEach) {
  ASSERT_TRUE(run({.kind = "type", .text = "é😀"}));
  auto typed = [](std::string ch, bool down) { return KeyEvent{.code = 0, .down = down, .flags = 0, .text = ch}; };
  // The two characters take two and four bytes in UTF-8, yet each is one down and up pair with
  // code 0 and its full text, never split by byte.
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{typed("é", true), typed("é", false), typed("😀", true),
                                                      typed("😀", false)}));
  EXPECT_EQ(clock.taken(), (std::vector<std::chrono::milliseconds>{4ms, 4ms}));
  EXPECT_GE(input->restores(), 1);  // a key bound for a character is given back
}

// The release of a typed character that did not go up goes to the key pressed for it.
TEST_F(Execution, ATypedCharacterLeftDownIsReleasedAsTyped) {
  const AxAction action{.kind = "type", .text = "é"};
  // Calls execute directly instead of run, because run would release the key before the record
  // could be read.
  auto context = inspect(action);
  ASSERT_TRUE(context) << context.error();
  // Takes the input source away as soon as the press is posted, so the matching release fails and
  // the key stays in the record.
  input->on_post = [&](const InputEvent&, std::size_t) { input->set_unavailable(true); };
  EXPECT_EQ(execute(action, *context, epoch()).error(), kNoEventSource);
  EXPECT_EQ(held().keys, (std::vector<HeldKey>{{.code = 0, .text = "é"}}));
  // The hook has to go before the release: it would make the source unavailable again on the next
  // posted event.
  input->on_post = {};
  input->set_unavailable(false);
  release_inputs();
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{KeyEvent{.code = 0, .down = true, .flags = 0, .text = "é"},
                                                      KeyEvent{.code = 0, .down = false, .flags = 0, .text = "é"}}));
  EXPECT_TRUE(held().keys.empty());
}

TEST_F(Execution, DoubleClickInspectsAgainBeforeTheSecondClick) {
  AxAction action{.kind = "click", .x = 405, .y = 85, .clicks = 2};
  ASSERT_TRUE(run(action));
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{mouse(kLeftDown, 1, {405, 85}), mouse(kLeftUp, 1, {405, 85}),
                                                      mouse(kLeftDown, 2, {405, 85}), mouse(kLeftUp, 2, {405, 85})}));
  // One pause for two clicks: it lies between them and none follows the last.
  EXPECT_EQ(clock.taken(), (std::vector<std::chrono::milliseconds>{60ms}));

  // The first click replaced the button under the point: no second click.
  input->clear();
  auto other = FakeAxElement::make("other", kApp);
  other->facts("AXButton", "", "Delete all").frame({400, 80, 30, 20});
  window->add_child(other);
  // Event 1 is the first click's release, so the swap happens after a complete click and before
  // the second inspection. The new button has the same role, frame and process, and differs in
  // identity and title.
  input->on_post = [&](const InputEvent&, std::size_t i) {
    if (i == 1) ax->add_hit({400, 80, 30, 20}, other);
  };
  action.button = "right";
  EXPECT_EQ(run(action).error(), kTargetChanged);
  input->on_post = nullptr;
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{mouse(kRightDown, 1, {405, 85}, MouseButton::right),
                                                      mouse(kRightUp, 1, {405, 85}, MouseButton::right)}));
}

TEST_F(Execution, DragStepsFromThePressPointToTheEndPoint) {
  ASSERT_TRUE(run({.kind = "drag", .x = 100, .y = 100, .to_x = 140, .to_y = 60}));
  const auto events = input->events();
  // One press, 40 steps and one release. Both axes cover 40 points, so each step moves one point
  // right and one up: the first lands on (101, 99) and the last exactly on (140, 60), inside the
  // folder.
  ASSERT_EQ(events.size(), 42u);
  EXPECT_EQ(std::get<MouseEvent>(events[0]), mouse(kLeftDown, 1, {100, 100}));
  EXPECT_EQ(std::get<MouseEvent>(events[1]), mouse(kLeftDragged, 1, {101, 99}));
  EXPECT_EQ(std::get<MouseEvent>(events[40]), mouse(kLeftDragged, 1, {140, 60}));
  EXPECT_EQ(std::get<MouseEvent>(events[41]), mouse(kLeftUp, 1, {140, 60}));
  EXPECT_EQ(clock.taken(), std::vector<std::chrono::milliseconds>(40, 10ms));

  // The destination turning into a password field ends the drag; the release lifts the button.
  input->clear();
  // Event 0 is the press, so this changes the folder during the fifth step. The subrole contains
  // "secure", which is enough for Ax::facts to mark the element.
  input->on_post = [&](const InputEvent&, std::size_t i) {
    if (i == 5) folder->set("AXSubrole", std::string("AXSecureTextField"));
  };
  EXPECT_EQ(run({.kind = "drag", .x = 100, .y = 100, .to_x = 140, .to_y = 60}).error(), kDestinationChanged);
  input->on_post = nullptr;
  EXPECT_EQ(std::get<MouseEvent>(input->events().back()).type, kLeftUp);
}

TEST_F(Execution, StopDuringADragEndsItAndReleasesTheButton) {
  // The stop comes from another thread (the shortcut's), while the tenth step is posted.
  std::thread stopper;
  input->on_post = [&](const InputEvent&, std::size_t i) {
    if (i != 10) return;
    // The hook waits until trust is gone, not until the stop is finished. The stop itself waits
    // for the event in flight, which is this one, so joining here would leave both threads
    // waiting.
    stopper = std::thread(stop_now);
    while (trusted()) std::this_thread::yield();
  };
  EXPECT_EQ(run({.kind = "drag", .x = 100, .y = 100, .to_x = 140, .to_y = 60}).error(), kNotTrusted);
  // The join comes before the events are read, since the stop may still be at work when run
  // returns. Both it and run release the button, yet a single release is expected.
  stopper.join();
  input->on_post = nullptr;
  const auto events = input->events();
  ASSERT_EQ(events.size(), 12u);  // the press, ten steps, and the stop's release at the last point
  // The button comes up where the last step left it, not at the destination the drag was heading
  // for.
  EXPECT_EQ(std::get<MouseEvent>(events.back()), mouse(kLeftUp, 1, std::get<MouseEvent>(events[10]).at));
  EXPECT_FALSE(held().button);
}

TEST_F(Execution, ScrollDropsTheFractionAndMovesFirstWhenGivenAPoint) {
  // Without a point in the action the target is whatever lies under the cursor, so the cursor has
  // to rest on a control of the frontmost application; (30, 50) is in the text field.
  cursor->set(Point{30, 50});
  auto scrolled = run({.kind = "scroll", .delta_x = 2.9, .delta_y = -3.7});
  ASSERT_TRUE(scrolled) << scrolled.error();
  // The fraction is cut toward zero, not rounded down: -3.7 becomes -3 and 2.9 becomes 2.
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{ScrollEvent{.vertical = -3, .horizontal = 2}}));
  input->clear();
  ASSERT_TRUE(run({.kind = "scroll", .x = 405, .y = 85, .delta_y = 120}));
  EXPECT_EQ(input->events(), (std::vector<InputEvent>{mouse(kMouseMoved, 0, {405, 85}),
                                                      ScrollEvent{.vertical = 120, .horizontal = 0, .at = Point{405, 85}}}));
}

// Runs each way of opening an application against one shared launcher: already running, found by
// name or bundle ID, rejected as a name, not installed, and each way a launch can go wrong.
TEST_F(Execution, OpenApp) {
  launcher->install("com.example.mail", "Mail", 500);
  launcher->install("com.example.lazy", "Lazy", 600);
  // Activation brings an app to the front unless it is "Lazy".
  launcher->on_activate = [&](pid_t pid) {
    if (pid != 600) ws->set_frontmost(RunningApp{pid, "", ""});
  };
  // One request with the launcher's behavior, the expected answer, and the launches and
  // activations this case alone should add. An empty result means success.
  struct Case {
    std::string target;
    platform::FakeAppLauncher::Launch launch;
    core::Status result;
    std::vector<std::string> launched;
    std::vector<pid_t> activated;
  };
  using L = platform::FakeAppLauncher::Launch;
  // "Third" is running, so it is activated without a launch. "Mail" given by name is still
  // launched by its bundle ID. A refused launch leaves no entry in the launched list, while one
  // that reports an error or never reports does.
  const Case cases[] = {
      {"Third", L::report_pid, {}, {}, {kThird}},
      {"com.example.third", L::report_pid, {}, {}, {kThird}},
      {"com.example.mail", L::report_pid, {}, {"com.example.mail"}, {500}},
      {"Mail", L::report_pid, {}, {"com.example.mail"}, {500}},
      {"/usr/bin/Mail", L::report_pid, core::fail(kNotAnAppName), {}, {}},
      {"mail:x", L::report_pid, core::fail(kNotAnAppName), {}, {}},
      {"Nothing", L::report_pid, core::fail(kNotInstalled), {}, {}},
      {"Mail", L::report_error, core::fail(kLaunchFailed), {"com.example.mail"}, {}},
      {"Mail", L::refuse, core::fail(kLaunchFailed), {}, {}},
      {"Mail", L::never_report, core::fail(kLaunchTimedOut), {"com.example.mail"}, {}},
      {"Lazy", L::report_pid, core::fail(kNotFrontmost), {"com.example.lazy"}, {600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(static_cast<int>(c.launch)));
    // Earlier cases bring other applications to the front, so each starts again from the same one.
    ws->set_frontmost(RunningApp{kApp, "com.example.notes", "Notes"});
    // Mail and Lazy are installed, not running: their pids answer only once launched.
    ws->set_running({{kApp, "com.example.notes", "Notes"}, {kThird, "com.example.third", "Third"}, {500, "", ""},
                     {600, "", ""}});
    launcher->set_launch(c.launch);
    // The launcher's lists keep growing from case to case. Remembering their length lets the
    // comparison below look at the new entries alone.
    const auto launched_before = launcher->launched().size();
    const auto activated_before = launcher->activated().size();
    const auto since = clock.elapsed();
    const auto result = run({.kind = "open_app", .target = c.target});
    EXPECT_EQ(result.has_value(), c.result.has_value()) << (result ? "" : result.error());
    if (!result && !c.result) {
      EXPECT_EQ(result.error(), c.result.error());
    }
    auto launched = launcher->launched();
    auto activated = launcher->activated();
    EXPECT_EQ(std::vector<std::string>(launched.begin() + launched_before, launched.end()), c.launched);
    EXPECT_EQ(std::vector<pid_t>(activated.begin() + activated_before, activated.end()), c.activated);
    if (c.result == core::Status(core::fail(kLaunchTimedOut))) {
      // Exact equality works because time moves only by sleeping, so the waits must add up to ten
      // seconds with nothing left over.
      EXPECT_EQ(clock.elapsed() - since, 10s);
    }
    if (c.result == core::Status(core::fail(kNotFrontmost))) {
      // "Lazy" is activated but never reaches the front, so the wait for it runs out after more
      // than three seconds.
      EXPECT_GT(clock.elapsed() - since, 3s);
    }
  }
}

// Launching and activating need nothing of the app in front: not its accessibility (an Xlib
// program), not even that a window has the focus. The tree still does, with its own texts.
TEST_F(Execution, OpeningAnAppNeedsNoFrontmostAccessibility) {
  launcher->install("com.example.mail", "Mail", 500);
  launcher->on_activate = [&](pid_t pid) { ws->set_frontmost(RunningApp{pid, "", ""}); };
  struct Case {
    const char* name;
    std::optional<RunningApp> front;
    const char* tree_error;
  } cases[] = {
      {"a frontmost app without accessibility", RunningApp{999, "org.example.xlib", "Xlib"}, kElementUnavailable},
      {"no window in front", std::nullopt, kFrontmostUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws->set_running({{999, "org.example.xlib", "Xlib"}, {kThird, "com.example.third", "Third"}, {500, "", ""}});
    for (const char* target : {"Third", "Mail"}) {
      // Set again for each target, because the previous activation replaced the application in
      // front.
      ws->set_frontmost(c.front);
      // Shows that the precondition holds: reading the tree fails here, with a different error for
      // each case, before the same desktop opens an application.
      EXPECT_EQ(tree(kDefaultDepth, epoch()).error(), c.tree_error);
      const auto opened = run({.kind = "open_app", .target = target});
      EXPECT_TRUE(opened) << target << ": " << opened.error();
    }
  }
  // Mail is launched in both rounds because the running list names pid 500 without a name or
  // bundle ID, so nothing there matches the request.
  EXPECT_EQ(launcher->launched(), (std::vector<std::string>{"com.example.mail", "com.example.mail"}));
  EXPECT_EQ(launcher->activated(), (std::vector<pid_t>{kThird, 500, kThird, 500}));
}

TEST_F(Execution, PrepareConfirmWantsTheInspectedAppInFront) {
  launcher->on_activate = [&](pid_t pid) { ws->set_frontmost(RunningApp{pid, "", ""}); };
  auto context = inspect({.kind = "type", .text = "x"});
  ASSERT_TRUE(context);
  // With the inspected application still in front, preparation succeeds and activates nothing.
  EXPECT_TRUE(prepare_confirm(*context, epoch()));
  EXPECT_TRUE(launcher->activated().empty());

  // Having this program itself in front is the tolerated change, recognized by its own pid, and
  // the inspected application is brought back. A third application in front is refused below
  // without another try.
  ws->set_frontmost(RunningApp{ws->own_pid(), "com.velmarix.tolvekos", "TolvekOS"});
  EXPECT_TRUE(prepare_confirm(*context, epoch()));
  EXPECT_EQ(launcher->activated(), std::vector<pid_t>{kApp});

  ws->set_frontmost(RunningApp{kThird, "com.example.third", "Third"});
  EXPECT_EQ(prepare_confirm(*context, epoch()).error(), kFocusStolen);
}

TEST_F(Execution, NothingIsPostedAfterAStopAndGrantsFromBeforeItAreRefused) {
  // Read before the stop, so it names an epoch that has ended. The operation given to dispatch
  // would succeed if it ran, so its error can come only from the check before it.
  const auto before = epoch();
  auto context = inspect({.kind = "move", .x = 1, .y = 2});
  ASSERT_TRUE(context);
  stop_now();
  EXPECT_EQ(execute({.kind = "move", .x = 1, .y = 2}, *context, before).error(), kNotTrusted);
  EXPECT_EQ(dispatch(before, [] { return core::Status{}; }).error(), kNotTrusted);
  EXPECT_EQ(grant_trust(before).error(), kCancelledByStop);
  EXPECT_FALSE(trusted());
  EXPECT_TRUE(input->events().empty());
}

TEST_F(Execution, PermissionsAndSettings) {
  auto perms = std::make_shared<platform::FakePermissions>();
  perms->capture = false;
  auto panes = std::make_shared<platform::FakeSettingsPanes>();
  // Changes a copy of the installed services, so just these two are replaced and the fixture's
  // other fakes stay in place.
  auto s = services();
  s.permissions = perms;
  s.settings_panes = panes;
  set_services(s);
  EXPECT_TRUE(permissions(true, true).accessibility);
  EXPECT_FALSE(permissions(false, true).screen_capture);
  EXPECT_TRUE(open_settings("Privacy_Accessibility"));
  EXPECT_TRUE(open_settings("Privacy_ScreenCapture"));
  EXPECT_EQ(panes->opened(),
            (std::vector<platform::SettingsPane>{platform::SettingsPane::accessibility,
                                                 platform::SettingsPane::screen_recording}));
  // The pane's own error is replaced by kCannotOpenSettings, the text that callers of
  // open_settings see.
  panes->fail_with(platform::kSettingsPaneUnavailable);
  EXPECT_EQ(open_settings("Privacy_Accessibility").error(), kCannotOpenSettings);
}

}  // namespace
}  // namespace computer_use::mac
