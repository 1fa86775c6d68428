#pragma once
// The decisions of a guest call, pure over what they are given: what the guest app's audio
// input is, when a call has joined or failed, when a joined session has ended, the hang-up's
// press-and-confirm order, and each seat's readiness as discovery reports it. The room's live
// code (join.cpp, hangup.cpp, discovery.cpp) calls these very forms; the self-test calls them
// with fixtures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/foreground.h"
#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

// ---- Sentences ----

inline constexpr const char* kUnknownGuestSeat = "Unknown guest seat.";
inline constexpr const char* kRoomNotStarted = "Start the local Vuzevezor Aruz before calling an app seat.";
inline constexpr const char* kBlackHoleUnavailable =
    "BlackHole 2ch is installed but unavailable. Restart the Mac when convenient, then select BlackHole 2ch in each "
    "guest app. The local room works now.";
inline constexpr const char* kCallPending = "The app Call is still being checked. Wait briefly before retrying.";
inline constexpr const char* kAccessibilityForCallControls =
    "Allow Accessibility for the app Call controls in System Settings.";
inline constexpr const char* kCallPreparationChanged = "The app or input changed during Call preparation. Retry Call.";
inline constexpr const char* kCallCancelled = "The app Call was cancelled. Retry Call in the intended conversation.";
inline constexpr const char* kCallRoomChanged =
    "The app or room changed while checking Call. Open the intended conversation and retry Call.";
inline constexpr const char* kVoiceStateChanged = "The guest voice state changed before Call could start. Retry Call.";

inline constexpr const char* kLostMenuEntry = "Call lost the ChatGPT menu entry.";
inline constexpr const char* kMenuExtraUnverified = "Call could not verify the ChatGPT menu extra.";
inline constexpr const char* kNewVoiceChatUnresolved = "Call could not resolve the open New voice chat item.";
inline constexpr const char* kDotStartUnresolved = "Call could not resolve a unique Start voice chat window button.";
inline constexpr const char* kLostClaudeConversation = "Call lost the focused Claude conversation after activation.";
inline constexpr const char* kClaudeVoiceWindows = "Call found multiple Claude voice windows.";
inline constexpr const char* kOtherClaudeVoiceWindow = "Call found another Claude voice window.";
inline constexpr const char* kClaudeStartUnresolved =
    "Call could not resolve one enabled Talk with Claude button after activation.";

inline constexpr const char* kOwnedWindowGone = "The owned voice window disappeared.";
inline constexpr const char* kOwnedEndAmbiguous = "The owned voice window has no unique enabled end button.";
inline constexpr const char* kHangUpUnconfirmed = "The guest voice session did not confirm hang-up.";

inline constexpr const char* kGuestUninstalled = "The guest app is no longer installed. Scan again.";
inline constexpr const char* kGuestCouldNotOpen = "The app could not open. Open it from Applications, then scan again.";
inline constexpr const char* kOpenAccessibilitySettings =
    "Open System Settings \u2192 Privacy & Security \u2192 Accessibility, then scan again.";
inline constexpr const char* kDotDownloadPage = "https://openai.com/chatgpt/download/";
inline constexpr const char* kClaudeDownloadPage = "https://claude.ai/download";

// "The guest voice window has no unique enabled end button. Press its end button in <app>."
std::string liveWithoutEndButton(std::string_view seat);
// "The guest voice session did not confirm hang-up. Press its end button in <app>."
std::string resolvedHangUpUnconfirmed(std::string_view seat);

// ---- Timing ----

inline constexpr double kCallLife = 55;         // seconds of uptime from the "call"
inline constexpr double kCallPoll = 0.15;       // between confirmation polls
inline constexpr double kRestoreDelay = 0.15;   // after an attempt, before the foreground goes back
inline constexpr double kHangUpConfirm = 2.0;   // for the app to go idle after an end press
inline constexpr double kIdleCheckPause = 0.15;
inline constexpr int kEndSearches = 16;
inline constexpr int kLiveChecks = 4;
inline constexpr int kMenuItemSearches = 16;
inline constexpr int kDotStartSearches = 40;
inline constexpr double kSearchPause = 0.075;

// ---- The guest app's audio input ----

enum class GuestInputState { unobservable, verified, blocked };
// "unobservable", "verified", "blocked": the words of the log lines.
std::string_view caseName(GuestInputState state);

// No BlackHole device: blocked; no input device: unobservable; any device but BlackHole:
// blocked; otherwise verified.
GuestInputState guestInputState(std::span<const DeviceID> inputs, std::optional<DeviceID> blackHole);

enum class GuestJoinDecision { wait, join, block };
GuestJoinDecision guestJoinDecision(GuestInputState input, bool voiceConfirmed, int pollsRemaining);

// ---- The confirmation of a call ----

struct CallStep {
  enum class Kind { activate, wait, join, fail };
  Kind kind = Kind::wait;
  CallAttempt method = CallAttempt::press;  // activate only

  static CallStep activate(CallAttempt method) { return {Kind::activate, method}; }
  friend bool operator==(const CallStep& a, const CallStep& b) {
    return a.kind == b.kind && (a.kind != Kind::activate || a.method == b.method);
  }
};
inline constexpr CallStep kWaitStep{CallStep::Kind::wait};
inline constexpr CallStep kJoinStep{CallStep::Kind::join};
inline constexpr CallStep kFailStep{CallStep::Kind::fail};

struct CallConfirmation {
  // The window after an attempt, and how long a live chrome without verified input is watched
  // when nothing was pressed.
  static constexpr double observationTime = 10;

  // The method's raw value per operated control, " (unavailable)" after one not performed.
  std::vector<std::string> attempts;
  double deadline = 0;  // uptime; 0 while nothing was attempted
  std::optional<double> liveSince;
  bool requiresVerifiedInput = false;

  CallStep step(std::string_view seat, VoiceChrome chrome, GuestInputState input, double now);
  void record(CallAttempt attempt, bool performed, double now);
  // "Call could not confirm voice. Attempts: … AX: … HAL: … Retry Call."
  std::string failure(VoiceChrome chrome, GuestInputState input) const;
  friend bool operator==(const CallConfirmation&, const CallConfirmation&) = default;
};

// ---- A joined session and its end ----

struct JoinedGuest {
  ElementRef origin;  // the window the call was made from
  ElementRef owner;   // the window that shows the live controls
  ElementRef marker;  // one live control of `owner`
  bool verifiedInput = false;
  int missingScans = 0;
};

// The end rule over one scan's sightings: blocked input ends at once; otherwise the second
// missing scan in a row does. An absent chrome never counts by itself.
bool sessionEnded(std::optional<VoiceChrome> chrome, GuestInputState input, bool verifiedBefore, bool windowGone,
                  int& missingScans);

// The owned hang-up's order: dispatch with the seat's method; idle ends it; for "claude" a HID
// click and one more confirmation; otherwise kHangUpUnconfirmed. The dispatch's failure is
// passed on. Nothing is logged here.
template <class Dispatch, class ConfirmIdle>
RoomResult<> endVoice(std::string_view seat, Dispatch&& dispatch, ConfirmIdle&& confirmIdle) {
  if (auto sent = dispatch(seatMethod(seat)); !sent) return sent;
  if (confirmIdle()) return {};
  if (seat == "claude") {
    if (auto sent = dispatch(CallAttempt::click); !sent) return sent;
    if (confirmIdle()) return {};
  }
  return roomFailure(kHangUpUnconfirmed);
}

// Sleeps 150 ms and asks `idle`, again and again while less than `limit` seconds of the clock's
// uptime have passed: two true answers in a row confirm.
template <class Idle>
bool confirmGuestIdle(Clock& clock, double limit, Idle&& idle) {
  const double noted = clock.uptime();
  int inRow = 0;
  while (clock.uptime() < noted + limit) {
    clock.sleep(kIdleCheckPause);
    inRow = idle() ? inRow + 1 : 0;
    if (inRow == 2) return true;
  }
  return false;
}

// One seat of a scan: a pending call is left alone; a session is tested for its end (the test
// may update it) and kept while it lasts; otherwise the discovery's target.
template <class Session, class ObserveEnd, class Discover>
auto scanGuest(std::optional<Session>& session, bool pending, ObserveEnd&& observeEnd, Discover&& discover)
    -> decltype(discover()) {
  if (pending) return {};
  if (!session) return discover();
  if (!observeEnd(*session)) return {};
  session.reset();
  return discover();
}

// ---- Readiness ----

// The seat's discovery entry: "installed", "running", "ready", "status", "message", "fix" and
// "callLabel".
core::Json guestDiscovery(bool installed, bool running, bool accessibility, bool loaded, bool restart,
                          bool supported, bool identified, bool inputReady, bool joined, std::string callLabel);

}  // namespace mirelo
