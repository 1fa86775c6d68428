/*
 * Operates a seat's running app through its accessibility tree, from finding the process to
 * pressing one control. Targets are found from a root made by axRoot, which also switches on web
 * accessibility once per process. Foreground changes go through transferForeground, which prepares
 * the app, requests the front and checks that it holds. dispatchVoiceButton comes last and needs
 * the guest already in front, since it refuses to send otherwise. The set of handled pids is the
 * only state kept between calls.
 */
#include "helpers/mirelo/automation.h"

#include <string>

#include "core/result.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

// Seconds, like the clock's uptime: the wait for an idle window after a menu press is polled at
// this interval, so at most about 20 polls fit in one wait.
constexpr double kNewChatPoll = 0.15;
constexpr double kNewChatWait = 3.0;

std::string yesNo(bool value) { return value ? "true" : "false"; }

std::string appText(const std::optional<RunningApp>& app) {
  if (!app) return "unknown/-1";
  return app->bundleID + "/" + std::to_string(app->pid);
}

// Both parts must match, because a pid alone can pass to another process once its owner has
// exited.
bool sameApp(const std::optional<RunningApp>& front, const RunningApp& app) {
  return front && front->pid == app.pid && front->bundleID == app.bundleID;
}

}  // namespace

std::unexpected<RoomError> CallAutomation::callFailure(const std::string& sentence) {
  callLog(sentence);
  return roomFailure(sentence);
}

// The time-out is set before the first attribute is touched, so an app that hangs cannot hold up
// the web accessibility step for longer than that per request. A missing permission, no running
// guest and an unlisted app all end here as failures, never as a null root.
RoomResult<ElementRef> CallAutomation::axRoot(std::string_view seat) {
  if (!platform_.permissions->accessibilityTrusted()) return roomFailure(kAccessibilityForCall);
  const std::optional<RunningApp> guest = platform_.guestApps->runningGuest(seat);
  if (!guest) return roomFailure(kOpenGuestConversation);
  ElementRef app = platform_.guestDesktop->application(guest->pid);
  // An app the accessibility service does not list cannot be operated either.
  if (!app) return roomFailure(kOpenGuestConversation);
  app->setTimeout(kRootTimeout);
  enableWebAccessibility(app, guest->pid);
  return app;
}

// A pid is remembered once there is nothing left to do for it: the attribute cannot be set, is
// already true, or was set with success. The lock is held across the requests to the app, so two
// threads cannot both switch the same process.
void CallAutomation::enableWebAccessibility(const ElementRef& app, std::int32_t pid) {
  std::lock_guard lock(webAccessibilityLock_);
  if (webAccessibilityPIDs_.contains(pid)) return;
  bool settable = false;
  if (app->isSettable("AXManualAccessibility", settable) != kAXSuccess || !settable) {
    webAccessibilityPIDs_.insert(pid);
    return;
  }
  if (axTrue(app, "AXManualAccessibility")) {
    webAccessibilityPIDs_.insert(pid);
    return;
  }
  const int status = app->setBool("AXManualAccessibility", true);
  callLog("web accessibility pid=" + std::to_string(pid) + " status=" + std::to_string(status));
  // A failed switch is tried again by the next root of the process.
  if (status == kAXSuccess) webAccessibilityPIDs_.insert(pid);
}

void CallAutomation::forgetWebAccessibility(std::int32_t pid) {
  std::lock_guard lock(webAccessibilityLock_);
  webAccessibilityPIDs_.erase(pid);
}

// A failure means the seat could not be examined; an empty optional means it was, but shows no
// accepted controls. Callers retry only the second. Seat "dot" is resolved from the whole root,
// other seats from one window: the separate voice window first, then the call conversation.
RoomResult<std::optional<GuestCallTarget>> CallAutomation::callTarget(std::string_view seat) {
  const ElementRef root = TRY(axRoot(seat));
  if (seat == "dot") {
    GuestCallTarget target = targetOfDot(root);
    if (!acceptedChrome(target.controls.chrome)) return std::nullopt;
    return target;
  }
  std::optional<GuestCallTarget> target;
  if (const ElementRef voice = TRY(claudeVoiceWindow(root))) {
    GuestCallTarget voiceTarget = targetOfWindow(seat, voice);
    // An idle voice window is passed over, so the conversation window gets its turn; a voice
    // window in any other state wins, even if its controls are then not accepted below.
    if (voiceTarget.controls.chrome != VoiceChrome::idle) target = std::move(voiceTarget);
  }
  if (!target) {
    const ElementRef window = callConversation(root);
    if (!window) return std::nullopt;
    target = targetOfWindow(seat, window);
  }
  if (!acceptedChrome(target->controls.chrome)) return std::nullopt;
  return target;
}

// Pauses fall only between calls: 3 attempts make at most 3 calls and 2 sleeps, and 0 attempts
// give nothing without looking.
RoomResult<std::optional<GuestCallTarget>> CallAutomation::resolveCallTarget(std::string_view seat, int attempts) {
  for (int calls = 1; calls <= attempts; ++calls) {
    std::optional<GuestCallTarget> target = TRY(callTarget(seat));
    if (target) return target;
    // The ambiguity check takes a fresh root and walks the windows again, so every miss costs this
    // second pass, the last one included.
    if (guestChromeAmbiguous(seat) || calls == attempts) break;
    platform_.clock->sleep(kResolvePause);
  }
  return std::nullopt;
}

// Looks at all conversation windows for "dot", but only at the call conversation for other seats.
// A root that cannot be had counts as not ambiguous, so the caller goes on to its own retry, where
// the failure surfaces.
bool CallAutomation::guestChromeAmbiguous(std::string_view seat) {
  auto root = axRoot(seat);
  if (!root) return false;
  ElementList windows;
  if (seat == "dot") {
    windows = conversationWindows(*root);
  } else if (ElementRef window = callConversation(*root)) {
    windows.push_back(std::move(window));
  }
  for (const auto& window : windows)
    if (ambiguousChrome(targetOfWindow(seat, window).controls.chrome)) return true;
  return false;
}

// Builds one log line and changes no target state. The window figures differ on purpose: windows=3
// conversations=1 says that two windows were filtered out, for instance a dialog and a settings
// window. Each conversation then adds its own w0, w1 and so on with its chrome and control labels.
std::string CallAutomation::callTargetDiagnostic(std::string_view seat) {
  const std::optional<RunningApp> guest = platform_.guestApps->runningGuest(seat);
  if (!guest) return "app=not-running";
  auto rooted = axRoot(seat);
  if (!rooted) return "app=not-running";
  const ElementRef& root = *rooted;
  const std::optional<RunningApp> front = frontmostApp();
  const ElementList windows = conversationWindows(root);

  std::string line = "app=" + (guest->bundleID.empty() ? std::string("?") : guest->bundleID) + " " +
                     (guest->version.empty() ? std::string("?") : guest->version);
  line += " front=" + yesNo(front && front->pid == guest->pid);
  line += " windows=" + std::to_string(axList(root, "AXWindows").size()) +
          " conversations=" + std::to_string(windows.size());
  line += " focused=" + yesNo(axElement(root, "AXFocusedWindow") != nullptr) +
          " callWindow=" + yesNo(callConversation(root) != nullptr);
  if (seat == "dot") {
    ElementList items;
    for (auto& [extra, item] : chatGPTMenuItems(root)) items.push_back(item);
    line += " menu=" + controlLabelSummary(seat, buttonCandidates(items));
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::vector<ButtonCandidate> candidates = buttonCandidates(conversationControls(windows[i]));
    line += " w" + std::to_string(i) + " chrome=" + std::string(rawValue(CallControls(seat, candidates).chrome)) +
            " controls=" + controlLabelSummary(seat, candidates);
  }
  return line;
}

// `tries` belongs to the caller and carries over between calls, so the limit holds across them
// until the caller resets it. It goes up at the start of a round, so a round that ends before the
// press has used one too. Root, process and menu item are looked up afresh each round, since the
// app may have changed while the last one waited.
std::optional<GuestCallTarget> CallAutomation::openChatGPTNewChat(std::int32_t pid, int& tries) {
  if (tries >= newChatFallbackLimit) return std::nullopt;
  for (;;) {
    ++tries;
    auto root = axRoot("dot");
    if (!root) return std::nullopt;
    // A foreground that did not come is pressed through; a process that is not the seat's app
    // gets nothing pressed.
    const std::optional<RunningApp> app = boundGuest("dot", pid);
    // The failure object is dropped because this method can only answer with nothing; the log line
    // is what remains of the reason.
    if (!app) {
      (void)callFailure(unboundSentence("dot"));
      return std::nullopt;
    }
    if (!bringForward("dot", *app)) callLog("dot New Chat: activation unconfirmed; pressing the menu item anyway");
    const ElementRef bar = axElement(*root, "AXMenuBar");
    const ElementRef item = bar ? newChatMenuItem(bar) : nullptr;
    if (!item) {
      callLog("dot New Chat: no unique enabled File > New Chat item");
      return std::nullopt;
    }
    const int status = item->perform("AXPress");
    callLog("dot File > New Chat AXPress status=" + std::to_string(status) + " try=" + std::to_string(tries));
    const double noted = platform_.clock->uptime();
    do {
      // Sleeping first gives the app time to react to the press, and the do loop guarantees at
      // least one look. A failed or empty lookup is simply polled again. A target in the menu
      // extra does not count, as the press is meant to yield a window.
      platform_.clock->sleep(kNewChatPoll);
      auto target = callTarget("dot");
      if (target && *target && (*target)->controls.chrome == VoiceChrome::idle && !(*target)->isMenuExtra)
        return std::move(**target);
    } while (platform_.clock->uptime() - noted < kNewChatWait);
    if (tries >= newChatFallbackLimit) return std::nullopt;
  }
}

std::string CallAutomation::unboundSentence(std::string_view seat) {
  return "Call could not bind the running " + std::string(seat) + " process.";
}

// Guards against a seat that was restarted or replaced since the caller noted its pid: the seat's
// current app must have that pid, still be listed by the desktop and carry one of the seat's
// bundle names.
std::optional<RunningApp> CallAutomation::boundGuest(std::string_view seat, std::int32_t pid) {
  std::optional<RunningApp> app = platform_.guestApps->runningGuest(seat);
  if (!app || app->pid != pid || isTerminated(*app) || !isListed(valuesOf(appBundles, seat), app->bundleID))
    return std::nullopt;
  return app;
}

RoomResult<> CallAutomation::bringForward(std::string_view seat, const RunningApp& app) {
  if (!transferForeground(app)) return callFailure("Call could not bring " + std::string(seat) + " to the foreground.");
  return {};
}

RoomResult<> CallAutomation::activateGuest(std::string_view seat, std::int32_t pid) {
  const std::optional<RunningApp> app = boundGuest(seat, pid);
  if (!app) return callFailure(unboundSentence(seat));
  return bringForward(seat, *app);
}

std::optional<RunningApp> CallAutomation::frontmostApp() { return platform_.guestDesktop->frontmost(); }

bool CallAutomation::guestFront(std::int32_t pid) {
  const std::optional<RunningApp> front = frontmostApp();
  return front && front->pid == pid;
}

// Judged by absence from the desktop's list of running apps, by pid alone.
bool CallAutomation::isTerminated(const RunningApp& app) {
  for (const auto& running : platform_.guestDesktop->runningApps())
    if (running.pid == app.pid) return false;
  return true;
}

// One request for the front, with its check. The status tells whether the app took the attribute,
// the check whether it really is in front; the two can differ, so both are logged and only the
// second decides the result.
bool CallAutomation::transferForegroundOnce(const RunningApp& app) {
  if (isTerminated(app) || app.bundleID.empty()) return false;
  Clock& clock = *platform_.clock;
  const std::optional<RunningApp> before = frontmostApp();
  const double started = clock.uptime();
  // The element is fetched anew for each request, and one that cannot be had reports as
  // unreachable. The second callback is the test for being in front, the third the pause.
  const auto [status, stable] = requestStableForeground(
      [&] {
        const ElementRef element = platform_.guestDesktop->application(app.pid);
        return element ? element->setBool("AXFrontmost", true) : kAXUnreachable;
      },
      [&] { return sameApp(frontmostApp(), app); }, [&] { clock.sleep(kForegroundPause); });
  // Read once more after the stability check, so an app that lost the front in between is not
  // reported as confirmed.
  const std::optional<RunningApp> front = frontmostApp();
  const bool confirmed = stable && sameApp(front, app);
  callLog("activation method=AXFrontmost yield=unneeded host=" + std::to_string(platform_.guestDesktop->parentPID()) +
          " target=" + app.bundleID + "/" + std::to_string(app.pid) + " before=" + appText(before) +
          " status=" + std::to_string(status) + " accepted=" + yesNo(status == kAXSuccess) +
          " front=" + appText(front) + " confirmed=" + yesNo(confirmed) +
          " ms=" + std::to_string(static_cast<long long>((clock.uptime() - started) * 1000)));
  return confirmed;
}

// Restores a window only when all of them are minimised, and then just the first; one open window
// is enough to leave the rest alone. An app without windows starts as false, which also keeps
// front() off an empty list. Activation is asked for even if the app has no accessibility element,
// and the pause lets it take effect before the caller checks.
void CallAutomation::prepareForeground(const RunningApp& app) {
  if (const ElementRef element = platform_.guestDesktop->application(app.pid)) {
    element->setTimeout(kRootTimeout);
    const ElementList windows = axList(element, "AXWindows");
    bool allMinimized = !windows.empty();
    for (const auto& window : windows) allMinimized = allMinimized && axTrue(window, "AXMinimized");
    if (allMinimized)
      callLog("activation unminimise status=" + std::to_string(windows.front()->setBool("AXMinimized", false)));
  }
  platform_.guestDesktop->activate(app.pid);
  platform_.clock->sleep(kPrepareSettle);
}

bool CallAutomation::transferForeground(const RunningApp& app) {
  return retryForeground(
      kForegroundTries, [&](int) { prepareForeground(app); }, [&](int) { return transferForegroundOnce(app); });
}

// If the parent process is not among the running apps, host stays empty and restore does nothing.
RequestingRoom RequestingRoom::make(CallAutomation& automation) {
  GuestDesktop& desktop = *automation.platform().guestDesktop;
  const std::int32_t parent = desktop.parentPID();
  RequestingRoom room;
  for (auto& app : desktop.runningApps())
    if (app.pid == parent) {
      room.host = std::move(app);
      break;
    }
  room.window = axElement(desktop.application(parent), "AXFocusedWindow");
  return room;
}

void RequestingRoom::restore(CallAutomation& automation, std::int32_t pid) const {
  if (!host || !automation.guestFront(pid)) return;
  if (!automation.transferForeground(*host)) return;
  // The front is checked again, so the window is not raised over an app that has taken over since
  // the transfer.
  if (automation.guestFront(host->pid) && window) window->perform("AXRaise");
}

// The centre decides, as that is where a click lands: on a lone display 1920 wide, a button from
// 1900 to 2000 has its centre at 1950 and is refused, though part of it shows.
std::optional<Frame> CallAutomation::displayForClick(const Frame& frame) {
  if (frame.empty()) return std::nullopt;
  for (const auto& display : platform_.guestDesktop->displays())
    if (display.contains(frame.center())) return display;
  return std::nullopt;
}

// Asks the system which element lies at the frame's centre, so a window covering the control is
// noticed. The hit may be a descendant of the control, hence the parent step given to ownsHit,
// which yields an empty optional at the top of the tree. Without a system-wide element or a
// successful hit, the answer is false.
bool CallAutomation::voiceHit(const ElementRef& element, const Frame& frame, std::int32_t pid) {
  std::pair<int, ElementRef> hit{kAXUnreachable, nullptr};
  if (const ElementRef system = platform_.guestDesktop->systemWide()) {
    system->setTimeout(kRootTimeout);
    hit = system->elementAt(frame.center());
  }
  const auto& [status, element_hit] = hit;
  const std::int32_t hitPID = element_hit ? element_hit->pid().value_or(-1) : -1;
  bool owned = false;
  if (status == kAXSuccess && element_hit) {
    auto parent = [](const ElementRef& e) -> std::optional<ElementRef> {
      ElementRef up = axParent(e);
      return up ? std::optional<ElementRef>(std::move(up)) : std::nullopt;
    };
    auto same = [](const ElementRef& a, const ElementRef& b) { return a->sameAs(*b); };
    owned = ownsHit(element, std::optional<ElementRef>(element_hit), pid, hitPID, parent, same);
  }
  callLog("hit status=" + std::to_string(status) + " pid=" + std::to_string(hitPID) +
          " role=" + (element_hit ? axString(element_hit, "AXRole") : std::string("none")) + " owned=" + yesNo(owned));
  return owned;
}

// The last check before input is sent. The control must still have exactly the frame that was
// measured; one that moved or no longer reports a frame fails. The front is tested at both ends,
// because the requests in between take time in which another app can come forward.
bool CallAutomation::canSend(const ElementRef& control, const Frame& frame, std::int32_t pid) {
  return guestFront(pid) && axFrame(control) == frame && axTrue(control, "AXEnabled") &&
         voiceHit(control, frame, pid) && guestFront(pid);
}

// Success means that the press or click was sent, not that the app acted on it; even a failing
// AXPress status is only logged. Both methods need a frame on a display and a usable centre, and
// both pass canSend; only the click also needs permission to post events.
RoomResult<> CallAutomation::dispatchVoiceButton(const ElementRef& control, const ElementRef& window,
                                                 std::int32_t pid, std::string_view label, CallAttempt method) {
  const std::string name(label);
  const std::optional<Frame> frame = axFrame(control);
  const std::optional<Frame> windowFrame = axFrame(window);
  if (!frame || !windowFrame || !displayForClick(*frame) || !callClickCenter(*frame, *windowFrame))
    return callFailure("Call found " + name + " without a usable window frame.");
  callLog(name + " frame=" + frameText(*frame) + " method=" + std::string(rawValue(method)));
  const std::string unverified = "Call could not verify the foreground hit on " + name + ".";

  if (method == CallAttempt::click) {
    if (!platform_.permissions->eventPostingGranted()) return callFailure(kPostingForClick);
    GuestDesktop& desktop = *platform_.guestDesktop;
    // Turns false once a post fails and stays so. In the callback post() stands before the &&, so
    // the mouse up is still posted after a failed mouse down.
    bool posted = true;
    // Both events are tested before either is posted, so a press is not begun when its release
    // could not be made.
    const bool sent = sendCallClick(
        *frame, *windowFrame,
        [&] {
          const Point at = frame->center();
          return desktop.canMake({MouseEventType::leftMouseDown, at, 1}) &&
                 desktop.canMake({MouseEventType::leftMouseUp, at, 1}) && canSend(control, *frame, pid);
        },
        [&](const MouseEvent& event) { posted = desktop.post(event) && posted; });
    if (!sent) return callFailure(unverified);
    // Whether the click took is the confirmation's to judge, as for a press.
    callLog(name + (posted ? " HID posted" : " HID post failed"));
    return {};
  }
  if (!canSend(control, *frame, pid)) return callFailure(unverified);
  callLog(name + " AXPress status=" + std::to_string(control->perform("AXPress")));
  return {};
}

}  // namespace mirelo
