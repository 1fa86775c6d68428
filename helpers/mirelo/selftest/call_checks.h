/*
 * Runs the call code in E with lambdas for its platform steps, which record order, counts or
 * scripted answers, and compares those records with exact expectations. A CallChecks object holds
 * the Run it reports to and one in-memory log, which the two hang-up groups share. A group names
 * itself on the Run before its first check, because a failing check ends the process and prints
 * that name. Other fixtures are local to their group; inside a group the order matters, since
 * later checks continue from the counters, clocks and lists that earlier steps left behind.
 */
#pragma once
// The run's checks of joining and leaving a guest call, through the forms of the call code that
// take their platform steps as callbacks and through its pure decisions: fixtures record what
// they were asked, count or answer from a script; none presses, posts or sleeps. Retries and
// hit ownership ("calls/1"), the start sequence and hang-up per seat ("calls/2"), a foreground
// never confirmed ("calls/3"), the hang-up's fallback and a failing resolution ("calls/4"),
// click geometry ("calls/5"), a call's confirmation per seat ("calls/6") and two fixed
// sequences of it ("calls/7"), rescans of a joined seat until its session ends ("calls/8"),
// join decisions ("calls/9"); later in the run, the guest app's input states ("guests/1") and
// the discovery entries ("guests/2").

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "helpers/mirelo/calls.h"
#include "helpers/mirelo/foreground.h"
#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/selftest/check.h"
#include "helpers/mirelo/selftest/control_checks.h"

namespace mirelo::selftest {

// The call log of the run: kept in memory, so nothing the run's call code says reaches the
// machine's log.
class LogCapture final : public CallLog {
 public:
  // Copies the line into a string of its own, so the view need not outlive the call.
  void write(std::string_view line) override { lines_.emplace_back(line); }
  // Compares whole lines: a line that merely contains the text does not count.
  bool holds(std::string_view line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

 private:
  std::vector<std::string> lines_;
};

// E supplies the code under test as static functions. The Run is held by reference and must
// outlive this object; the log starts empty with each object.
template <class E>
class CallChecks {
 public:
  explicit CallChecks(Run& run) : run_(run) {}

  // Step 7 of the run.
  void calls() {
    retriesAndHits();
    // Both seats run under the same group name, so the failure line alone does not tell which seat
    // failed; the same holds for the other loops over seats.
    for (const char* seat : {"dot", "claude"}) startSequence(seat);
    foregroundNeverConfirmed();
    hangUpFallbackAndFailingResolution();
    clickGeometry();
    for (const char* seat : {"dot", "claude"}) confirmation(seat);
    confirmationSequences();
    for (const char* seat : {"claude", "dot"}) rescans(seat);
    joinDecisions();
  }
  // The last checks of step 9, after the window rules.
  void guests() {
    inputStates();
    discovery();
  }

 private:
  // A platform step that succeeds at once, for checks whose interest lies in a later step.
  static RoomResult<> done() { return {}; }
  static bool is(const CallControls& controls, VoiceChrome chrome) { return controls.chrome == chrome; }
  // The confirmation is passed by reference and a step may change it, its live clock for one.
  // Checks that try two continuations from one state therefore copy it first.
  static CallStep step(CallConfirmation& c, std::string_view seat, VoiceChrome chrome, GuestInputState input,
                       double now) {
    return E::step(c, seat, chrome, input, now);
  }

  void retriesAndHits();
  void startSequence(std::string_view seat);
  void foregroundNeverConfirmed();
  void hangUpFallbackAndFailingResolution();
  void clickGeometry();
  void confirmation(std::string_view seat);
  void confirmationSequences();
  void rescans(std::string_view seat);
  void joinDecisions();
  void inputStates();
  void discovery();

  Run& run_;
  // Everything the run's call code logs.
  LogCapture log_;
};

template <class E>
void CallChecks<E>::retriesAndHits() {
  run_.group("calls/1");
  // The attempt succeeds on its third call, the last one allowed. Preparation is expected for 1
  // and 2 but not for 0: the first attempt goes without it.
  std::vector<int> prepared, attempted;
  const bool retried = E::retryForeground(
      3, [&](int i) { prepared.push_back(i); },
      [&](int i) {
        attempted.push_back(i);
        return attempted.size() == 3;
      });
  run_.check(retried && prepared == std::vector<int>{1, 2});
  run_.check(attempted == std::vector<int>{0, 1, 2});
  // With no attempts allowed the result is false and neither callback may run; both set the same
  // flag, so a call to either one shows.
  bool ran = false;
  run_.check(!E::retryForeground(0, [&](int) { ran = true; },
                                 [&](int) {
                                   ran = true;
                                   return true;
                                 }) &&
             !ran);

  // Plain strings play the elements, and the map leads from child to parent. "AXImage" leads to
  // "stop"; "AXStaticText" leads to "talk", which has no parent, so the walk upwards ends there.
  const std::map<std::string, std::string> parents{{"AXImage", "stop"}, {"AXStaticText", "talk"}};
  int asked = 0;
  auto parent = [&](const std::string& e) -> std::optional<std::string> {
    ++asked;
    const auto found = parents.find(e);
    if (found == parents.end()) return std::nullopt;
    return found->second;
  };
  using Hit = std::optional<std::string>;
  // A hit on a child counts as a hit on its control: the walk goes from "AXImage" up to "stop".
  // The next check hits the control itself.
  run_.check(E::ownsHit(std::string("stop"), Hit("AXImage"), 1, 1, parent));
  run_.check(E::ownsHit(std::string("start"), Hit("start"), 1, 1, parent));
  // Another process's element is never owned, however it is named; its parents are not asked.
  asked = 0;
  run_.check(!E::ownsHit(std::string("stop"), Hit("stop"), 1, 2, parent) && asked == 0);
  // The same process is not enough: the walk from "AXStaticText" passes "talk" and ends without
  // meeting "stop".
  run_.check(!E::ownsHit(std::string("stop"), Hit("AXStaticText"), 1, 1, parent));
}

template <class E>
void CallChecks<E>::startSequence(std::string_view seat) {
  run_.group("calls/2");
  const std::string start(windowStartLabel(seat));
  // Three near misses follow, each wrong in one respect: a longer label, a link in place of a
  // button, a disabled button. None may be read as a start control.
  const CallControls longer = E::callControls(seat, std::vector<ButtonCandidate>{fixtureButton(start + " now")});
  run_.check(is(longer, VoiceChrome::missing));
  run_.check(
      is(E::callControls(seat, std::vector<ButtonCandidate>{{"AXLink", start, true, {}}}), VoiceChrome::missing));
  run_.check(
      is(E::callControls(seat, std::vector<ButtonCandidate>{{"AXButton", start, false, {}}}), VoiceChrome::missing));

  std::vector<std::string> events;
  // Just "dot" has something to expose first. For the other seat the flag starts true, so the
  // order checks in the callbacks below hold without that step.
  bool exposed = seat != "dot";
  bool resolved = false;
  auto expose = [&]() -> RoomResult<> {
    if (seat != "dot") return {};
    events.push_back("New voice chat");
    exposed = true;
    // What the menu-bar extra shows then: its "New voice chat" item alone.
    run_.check(is(E::callControls("dot", std::vector<ButtonCandidate>{{"AXMenuItem", "new voice chat", true, {}}}),
                  VoiceChrome::idle));
    return {};
  };
  // Activation must come after the exposing step and before the label is resolved. A control
  // looked up before the app is in front would trip this check.
  auto activate = [&]() -> RoomResult<> {
    run_.check(exposed && !resolved);
    events.push_back("AXFrontmost");
    events.push_back("confirmed");
    return {};
  };
  // Returns the label that dispatch then receives, so the last event shows that the resolved value
  // was handed on.
  auto resolve = [&]() -> RoomResult<std::string> {
    run_.check(exposed);
    resolved = true;
    events.push_back("resolve");
    return start;
  };
  // Records the method together with the label, so one comparison of the list covers the order,
  // the chosen method and the target.
  auto dispatch = [&](const std::string& label, CallAttempt method) -> RoomResult<> {
    events.push_back(std::string(rawValue(method)) + " " + label);
    return {};
  };
  run_.must(E::startWindow(seat, expose, activate, resolve, dispatch));
  using Events = std::vector<std::string>;
  // The whole list is compared, so a step that is repeated, left out or out of order fails. "dot"
  // has five events and ends in a click; the other seat has four and ends in a press.
  const Events expected =
      seat == "dot" ? Events{"New voice chat", "AXFrontmost", "confirmed", "resolve", "HID click start voice chat"}
                    : Events{"AXFrontmost", "confirmed", "resolve", "AXPress talk with claude"};
  run_.check(events == expected);

  // The hang-up is confirmed as soon as it is asked about, so one attempt with the seat's own
  // method must be enough; a second entry would mean a needless fallback.
  std::vector<CallAttempt> attempts;
  run_.must(E::endVoice(
      seat,
      [&](CallAttempt method) -> RoomResult<> {
        attempts.push_back(method);
        return {};
      },
      [] { return true; }, log_));
  run_.check(attempts == std::vector{seat == "dot" ? CallAttempt::click : CallAttempt::press});
}

template <class E>
void CallChecks<E>::foregroundNeverConfirmed() {
  run_.group("calls/3");
  // Four frontmost answers in a row are one short of stable.
  for (const int frontmostFor : {0, 4}) {
    int asked = 0;
    bool resolved = false, dispatched = false;
    // Turns an unconfirmed foreground into a failure, though the activation request itself
    // succeeded. The request's return code alone is not proof that the app is in front.
    auto activate = [&]() -> RoomResult<> {
      // The answer is true for the first frontmostFor questions and false from then on, so with 4
      // the run of true answers breaks just before the fifth.
      const auto [code, stable] = E::requestStableForeground([] { return kAXSuccess; },
                                                             [&] { return ++asked <= frontmostFor; }, [] {});
      if (code != kAXSuccess || !stable) return roomFailure("foreground unconfirmed");
      return {};
    };
    const auto started = E::startWindow(
        "dot", activate,
        [&]() -> RoomResult<int> {
          resolved = true;
          return 0;
        },
        [&](int, CallAttempt) -> RoomResult<> {
          dispatched = true;
          return {};
        });
    // The question is put 27 times in both rounds, so an early run of four neither ends nor
    // shortens the search. After the failure nothing may be resolved or dispatched.
    run_.check(!started && asked == 27 && !resolved && !dispatched);
  }
  // A refused activation returns its own code at once. The frontmost callback would answer true,
  // so asked staying 0 shows that it was not consulted.
  int asked = 0;
  run_.check(E::requestStableForeground([] { return kAXRefused; },
                                        [&] {
                                          ++asked;
                                          return true;
                                        },
                                        [] {}) == std::pair{kAXRefused, false} &&
             asked == 0);
  // With the app in front from the start, four pauses are made: one between each two of the five
  // answers that make the foreground stable.
  int pauses = 0;
  run_.check(E::requestStableForeground([] { return kAXSuccess; }, [] { return true; }, [&] { ++pauses; }) ==
                 std::pair{kAXSuccess, true} &&
             pauses == 4);
}

template <class E>
void CallChecks<E>::hangUpFallbackAndFailingResolution() {
  run_.group("calls/4");
  std::vector<CallAttempt> attempts;
  // Confirmation holds only once two attempts are recorded, so the press counts as unanswered and
  // the click must follow it.
  const RoomResult<> ended = E::endVoice(
      "claude",
      [&](CallAttempt method) -> RoomResult<> {
        attempts.push_back(method);
        return {};
      },
      [&] { return attempts.size() == 2; }, log_);
  run_.check(attempts == std::vector{CallAttempt::press, CallAttempt::click});
  // A fallback that worked must not leave the unconfirmed line in the log. The log also holds what
  // the "calls/2" hang-ups wrote, so a line from there would fail this check too.
  run_.check(!log_.holds(kHangUpUnconfirmed));
  run_.must(ended);

  bool dispatched = false;
  // Activation succeeds and resolution fails, so the sequence has to stop between resolving and
  // dispatching.
  const auto started = E::startWindow(
      "claude", done, []() -> RoomResult<int> { return roomFailure("Start unavailable"); },
      [&](int, CallAttempt) -> RoomResult<> {
        dispatched = true;
        return {};
      });
  // The error must arrive unchanged, with its kind and its text. The test of started comes first,
  // so error() is read only from a failed result.
  run_.check(!started && isRoomFailure(started.error()) && replyText(started.error()) == "Start unavailable" &&
             !dispatched);
}

template <class E>
void CallChecks<E>::clickGeometry() {
  run_.group("calls/5");
  // Negative x values occur on a display left of the main one. The centre is -410 + 50/2 = -385
  // and 500 + 32/2 = 516, inside a window that spans x -1000 to -280 and y 40 to 640.
  const Frame frame{-410, 500, 50, 32};
  const Frame window{-1000, 40, 720, 600};
  const Point center{-385, 516};
  run_.check(E::callClickCenter(frame, window) == center);
  // A default frame gives no point to click.
  run_.check(!E::callClickCenter(Frame{}, window));
  // Moved right by 800, the centre lies at x 415, well past the window's right edge at -280, so
  // there is no point to click.
  run_.check(!E::callClickCenter(Frame{frame.x + 800, frame.y, frame.width, frame.height}, window));

  std::vector<MouseEvent> posted;
  // The third argument is asked for leave to click; when it says yes, one press and one release go
  // out, in that order.
  run_.check(E::sendCallClick(frame, window, [] { return true; }, [&](const MouseEvent& e) { posted.push_back(e); }));
  run_.check(posted.size() == 2 && posted[0].type == MouseEventType::leftMouseDown &&
             posted[1].type == MouseEventType::leftMouseUp);
  // Starts from the event count, so an empty list cannot pass the loop for want of anything to
  // contradict it. Both events must carry the same point and a click count of one.
  bool placed = posted.size() == 2;
  for (const MouseEvent& e : posted) placed = placed && e.at == center && e.clickState == 1;
  run_.check(placed);

  posted.clear();
  // When leave is refused the call reports false and posts nothing, not even the press, so no
  // button is left held down.
  run_.check(!E::sendCallClick(frame, window, [] { return false; }, [&](const MouseEvent& e) { posted.push_back(e); }));
  run_.check(posted.empty());
}

template <class E>
void CallChecks<E>::confirmation(std::string_view seat) {
  run_.group("calls/6");
  const CallAttempt method = seatMethod(seat);
  CallConfirmation c;
  // A fresh confirmation that sees the start control asks for the seat's own method at once, at
  // time 0.
  run_.check(step(c, seat, VoiceChrome::idle, GuestInputState::unobservable, 0) == CallStep::activate(method));
  // The attempt and its deadline are written by hand, which pins the window's end at 10 without
  // going through E::record.
  c.attempts.emplace_back(rawValue(method));
  c.deadline = 10;
  // Verified input does not join while the start control still shows, and the same method is not
  // asked for again before the deadline.
  run_.check(step(c, seat, VoiceChrome::idle, GuestInputState::verified, 9.99) == kWaitStep);
  // The copy goes on to a join while c keeps its state for the deadline check below. Transitioning
  // chrome waits even with verified input; live chrome with it joins without a further delay.
  CallConfirmation d = c;
  run_.check(step(d, seat, VoiceChrome::transitioning, GuestInputState::verified, 9.5) == kWaitStep);
  run_.check(step(d, seat, VoiceChrome::live, GuestInputState::verified, 9.9) == kJoinStep);
  // The window is over and an attempt was made.
  run_.check(step(c, seat, VoiceChrome::idle, GuestInputState::unobservable, 10) == kFailStep);
  // The failure text must name the method tried, what the chrome showed and the state of the
  // input. Parts of it are searched for, so the wording around them may change.
  const std::string text = E::failure(c, VoiceChrome::idle, GuestInputState::unobservable);
  run_.check(text.find(rawValue(method)) != std::string::npos);
  run_.check(text.find("start control present") != std::string::npos &&
             text.find("unobservable") != std::string::npos);
}

template <class E>
void CallChecks<E>::confirmationSequences() {
  run_.group("calls/7");
  constexpr auto unobservable = GuestInputState::unobservable;
  CallConfirmation e;
  run_.check(step(e, "claude", VoiceChrome::live, unobservable, 1) == kWaitStep);
  // Controls that vanish after being live fail the call and clear the live clock.
  run_.check(step(e, "claude", VoiceChrome::missing, unobservable, 2) == kFailStep && !e.liveSince);
  // The live clock starts again at 3: ten seconds of it, with input that cannot be seen, join.
  run_.check(step(e, "claude", VoiceChrome::live, unobservable, 3) == kWaitStep);
  // This shows that the clock was cleared: counted from 3 only 8 seconds have passed, while
  // counted from the first sighting at 1 it would be 10 and would join.
  run_.check(step(e, "claude", VoiceChrome::live, unobservable, 11) == kWaitStep);
  run_.check(step(e, "claude", VoiceChrome::live, unobservable, 13) == kJoinStep);

  // The fourth member is true here. With it set, ten seconds of live chrome with unobservable
  // input fail, where the sequence above joined.
  CallConfirmation g{{}, 0, std::nullopt, true};
  run_.check(step(g, "claude", VoiceChrome::live, unobservable, 0) == kWaitStep);
  CallConfirmation copy = g;
  run_.check(step(copy, "claude", VoiceChrome::live, unobservable, 10) == kFailStep);
  // A start control seen at 4 makes the same state ask for a press, whatever the input. After the
  // press, live chrome at 12 must start a new live clock at 12 rather than continue the one from
  // 0.
  for (const GuestInputState input : {GuestInputState::unobservable, GuestInputState::verified}) {
    CallConfirmation h = g;
    run_.check(step(h, "claude", VoiceChrome::idle, input, 4) == CallStep::activate(CallAttempt::press));
    E::record(h, CallAttempt::press, true, 4);
    run_.check(step(h, "claude", VoiceChrome::live, input, 12) != kFailStep && h.liveSince == 12.0);
  }

  // What the failure lists, and how a press that could not be made is listed.
  CallConfirmation listed;
  E::record(listed, CallAttempt::click, true, 1);
  E::record(listed, CallAttempt::press, false, 2);
  run_.check(E::failure(listed, VoiceChrome::idle, unobservable).find("Attempts: HID click, AXPress (unavailable).") !=
             std::string::npos);
  // A press that could not be made is listed and still moves the deadline: the record at 2 gives
  // 12, where the first one at 1 would have given 11.
  run_.check(listed.attempts.back() == "AXPress (unavailable)" && listed.deadline == 12.0);
}

template <class E>
void CallChecks<E>::rescans(std::string_view seat) {
  run_.group("calls/8");
  // missingScans is passed to sessionEnded by reference and carries its count from scan to scan;
  // the other counters belong to the checks.
  int missingScans = 0, scans = 0, ends = 0;
  bool ended = false;
  VoiceChrome chrome = VoiceChrome::live;
  GuestInputState input = GuestInputState::verified;
  // One rescan of the joined seat.
  auto scan = [&](bool pending = false) {
    // A pending scan returns before it touches a counter, so it can neither end the session nor
    // bring its end closer.
    if (pending) return;
    // A scan after the end counts as one more end. That way ends == 1 below also proves that the
    // session did not end a scan too early.
    if (ended) {
      ++ends;
      return;
    }
    ++scans;
    if (E::sessionEnded(chrome, input, true, false, missingScans)) {
      ended = true;
      missingScans = 0;
      ++ends;
    }
  };
  // Live chrome with verified input must never add up to an end, however many scans pass.
  for (int i = 0; i < 200; ++i) scan();
  run_.check(!ended && scans == 200 && ends == 0);
  input = GuestInputState::unobservable;
  scan();
  run_.check(!ended);
  // The missing count starts over.
  input = GuestInputState::verified;
  scan();
  run_.check(!ended);
  input = GuestInputState::unobservable;
  scan();
  scan();
  // The second unobservable scan in a row ends the session. Had the lone one before the verified
  // scan still counted, the end would have come one scan sooner and ends would be 2.
  run_.check(ended && ends == 1);

  // The seat counts as joined again, but the window now shows its start button. The input stays
  // unobservable from the part above.
  missingScans = 0;
  ended = false;
  const std::string start(windowStartLabel(seat));
  chrome = E::callControls(seat, std::vector<ButtonCandidate>{fixtureButton(start)}).chrome;
  // If this pending scan counted, the next one would be the second and end the session, and the
  // check after it would fail.
  scan(true);
  run_.check(!ended && ends == 1);
  scan();
  run_.check(!ended && ends == 1);
  scan();
  run_.check(ended && ends == 2);

  const CallAttempt method = seatMethod(seat);
  CallConfirmation h;
  // After the session has ended, a new confirmation at 60 asks for the start once more; the record
  // gives it until 70, so the steps at 69 and 69.5 fall inside the window.
  run_.check(step(h, seat, chrome, GuestInputState::unobservable, 60) == CallStep::activate(method));
  E::record(h, method, true, 60);
  for (const GuestInputState sighted : {GuestInputState::unobservable, GuestInputState::verified}) {
    CallConfirmation after = h;
    run_.check(step(after, seat, chrome, sighted, 69) == kWaitStep);
    // The result may be a wait or a join depending on the input, so the check rules out just the
    // failure and looks at when the live clock began.
    run_.check(step(after, seat, VoiceChrome::live, sighted, 69.5) != kFailStep && after.liveSince == 69.5);
  }

  // Without a verified input before, a window that stays shows no end however often its
  // controls vanish; one that is gone ends at its second missing scan.
  int missing = 0;
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    any = any || E::sessionEnded(VoiceChrome::live, GuestInputState::unobservable, false, false, missing);
    any = any || E::sessionEnded(VoiceChrome::missing, GuestInputState::unobservable, false, false, missing);
  }
  run_.check(!any);
  // The last scan of the loop saw no controls either. Had it counted, this would be the second
  // missing scan and would end the session, so a window that stays adds nothing to the count.
  run_.check(!E::sessionEnded(VoiceChrome::missing, GuestInputState::unobservable, false, true, missing));
  run_.check(E::sessionEnded(VoiceChrome::missing, GuestInputState::unobservable, false, true, missing));
}

template <class E>
void CallChecks<E>::joinDecisions() {
  run_.group("calls/9");
  using D = GuestJoinDecision;
  // The polls column holds the polls that are left. Verified input joins once confirmed and
  // otherwise waits until 0, then blocks. Unobservable input waits even when confirmed and joins
  // only at 0. Blocked input blocks at once.
  const struct {
    GuestInputState input;
    int polls;
    D confirmed, unconfirmed;
  } rows[] = {
      {GuestInputState::verified, 10, D::join, D::wait},       {GuestInputState::verified, 1, D::join, D::wait},
      {GuestInputState::verified, 0, D::join, D::block},       {GuestInputState::unobservable, 10, D::wait, D::wait},
      {GuestInputState::unobservable, 1, D::wait, D::wait},    {GuestInputState::unobservable, 0, D::join, D::block},
      {GuestInputState::blocked, 10, D::block, D::block},      {GuestInputState::blocked, 1, D::block, D::block},
      {GuestInputState::blocked, 0, D::block, D::block},
  };
  for (const auto& row : rows) {
    run_.check(E::guestJoinDecision(row.input, true, row.polls) == row.confirmed);
    run_.check(E::guestJoinDecision(row.input, false, row.polls) == row.unconfirmed);
  }
}

template <class E>
void CallChecks<E>::inputStates() {
  run_.group("guests/1");
  // The rows below write 86 as a plain number for an input on this device, so the two must stay
  // equal.
  constexpr DeviceID blackHole = 86;
  // An empty inputs list means different things: without a BlackHole device it is blocked, with
  // one it is unobservable. Repeats of the BlackHole device are fine, but one other device beside
  // it blocks, and so does a 0.
  const struct {
    std::vector<DeviceID> inputs;
    std::optional<DeviceID> blackHole;
    GuestInputState state;
  } rows[] = {
      {{}, std::nullopt, GuestInputState::blocked},
      {{86}, blackHole, GuestInputState::verified},
      {{86, 86}, blackHole, GuestInputState::verified},
      {{12}, blackHole, GuestInputState::blocked},
      {{86, 12}, blackHole, GuestInputState::blocked},
      {{0}, blackHole, GuestInputState::blocked},
      {{}, blackHole, GuestInputState::unobservable},
  };
  for (const auto& row : rows) run_.check(E::guestInputState(row.inputs, row.blackHole) == row.state);
}

template <class E>
void CallChecks<E>::discovery() {
  run_.group("guests/2");
  // The defaults describe a guest that is ready and not joined, so a check names just what
  // differs. Designated initialisers must keep the order of these members.
  struct Args {
    bool installed = true, running = true, accessibility = true, loaded = true, restart = false, supported = true,
         identified = true, inputReady = true, joined = false;
  };
  auto entry = [](const Args& a) {
    return E::guestDiscovery(a.installed, a.running, a.accessibility, a.loaded, a.restart, a.supported, a.identified,
                             a.inputReady, a.joined, "Call");
  };
  // The key is there, with the type and the value expected.
  auto says = [&](const Args& a, const char* key, const core::Json& value) {
    const core::Json found = entry(a);
    return found.is_object() && found.contains(key) && found[key].type() == value.type() && found[key] == value;
  };
  run_.check(says({.installed = false}, "status", "Not installed"));
  run_.check(says({.running = false}, "status", "Installed, not running"));
  run_.check(says({.accessibility = false}, "fix", "accessibility"));
  // With BlackHole not loaded, the restart flag picks the status text; without the flag the next
  // check expects the entry to offer "blackhole" as its fix.
  run_.check(says({.loaded = false, .restart = true}, "status", "Needs BlackHole restart"));
  run_.check(says({.loaded = false}, "fix", "blackhole"));
  run_.check(says({}, "ready", true));
  // A guest that runs but is not identified is not ready, and its fix is to open something, not a
  // permission or a driver.
  run_.check(says({.identified = false}, "ready", false));
  run_.check(says({.identified = false}, "fix", "open"));
  run_.check(says({.inputReady = false}, "ready", false));
  run_.check(says({.joined = true}, "status", "Joined \u00b7 gated"));
}

}  // namespace mirelo::selftest
