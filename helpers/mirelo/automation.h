#pragma once
// The call automation's live operations on the guest apps, over the helper's seam: opening a
// seat's root, resolving its call target (with ChatGPT's File > New Chat route), bringing an
// app to the foreground and giving it back, and pressing or clicking one voice control after
// checking that it is really what the screen shows. Every failure sentence is written to the
// call log before it becomes a RoomFailure.
//
// Everything blocks the calling thread, sleeps included (through the seam's clock). The
// frontmost reads and activations run on the calling thread too: the X11 session answers them
// from any thread. The one lock is webAccessibilityLock, a leaf.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/foreground.h"
#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/targets.h"

namespace mirelo {

inline constexpr const char* kAccessibilityForCall = "Allow Accessibility in System Settings before using app Call controls.";
inline constexpr const char* kOpenGuestConversation =
    "Open the app's intended conversation, select BlackHole 2ch as its microphone, then retry Call.";
inline constexpr const char* kPostingForClick = "Allow Accessibility for this edition to post the voice click.";

class CallAutomation;

// The app that asked for the call (the helper's parent) and its focused window, to give the
// foreground back to once the guest has been operated.
struct RequestingRoom {
  std::optional<RunningApp> host;
  ElementRef window;

  static RequestingRoom make(CallAutomation& automation);
  // Only while the guest `pid` is still in front: the host comes forward and its window is
  // raised.
  void restore(CallAutomation& automation, std::int32_t pid) const;
};

class CallAutomation {
 public:
  explicit CallAutomation(Platform platform) : platform_(std::move(platform)) {}

  const Platform& platform() const { return platform_; }
  void callLog(std::string_view line) { platform_.log->write(line); }
  // The sentence to the call log, then as a RoomFailure.
  std::unexpected<RoomError> callFailure(const std::string& sentence);

  // A fresh root of the seat's running app, with the 0.25 s time-out and web accessibility on.
  RoomResult<ElementRef> axRoot(std::string_view seat);
  void enableWebAccessibility(const ElementRef& app, std::int32_t pid);
  // The next root of `pid` switches its web accessibility on again.
  void forgetWebAccessibility(std::int32_t pid);

  // The first value `produce` gives, retried as awaitChrome does.
  template <class Producer>
  auto awaitChrome(Producer&& produce, int attempts = kChromeAttempts) {
    return mirelo::awaitChrome(*platform_.clock, attempts, produce);
  }

  // Targets.
  RoomResult<std::optional<GuestCallTarget>> callTarget(std::string_view seat);
  // callTarget again, 75 ms apart, until a target, a failure, ambiguous controls or
  // `attempts` calls.
  RoomResult<std::optional<GuestCallTarget>> resolveCallTarget(std::string_view seat,
                                                               int attempts = kResolveAttempts);
  bool guestChromeAmbiguous(std::string_view seat);
  std::string callTargetDiagnostic(std::string_view seat);
  // File > New Chat in the ChatGPT app, at most newChatFallbackLimit presses between resets of
  // the caller's `tries`; the idle window target that follows, or nothing.
  std::optional<GuestCallTarget> openChatGPTNewChat(std::int32_t pid, int& tries);
  RoomResult<> activateGuest(std::string_view seat, std::int32_t pid);

  // Foreground.
  std::optional<RunningApp> frontmostApp();
  bool guestFront(std::int32_t pid);
  bool transferForegroundOnce(const RunningApp& app);
  void prepareForeground(const RunningApp& app);
  bool transferForeground(const RunningApp& app);

  // Screens, hits and presses.
  std::optional<Frame> displayForClick(const Frame& frame);
  bool voiceHit(const ElementRef& element, const Frame& frame, std::int32_t pid);
  RoomResult<> dispatchVoiceButton(const ElementRef& control, const ElementRef& window, std::int32_t pid,
                                   std::string_view label, CallAttempt method);

 private:
  bool isTerminated(const RunningApp& app);
  static std::string unboundSentence(std::string_view seat);
  // The seat's app when it is the running process `pid` of one of the seat's bundles.
  std::optional<RunningApp> boundGuest(std::string_view seat, std::int32_t pid);
  RoomResult<> bringForward(std::string_view seat, const RunningApp& app);
  bool canSend(const ElementRef& control, const Frame& frame, std::int32_t pid);

  const Platform platform_;
  // Apps whose web content was switched to manual accessibility, or need not be.
  std::mutex webAccessibilityLock_;
  std::set<std::int32_t> webAccessibilityPIDs_;
};

}  // namespace mirelo
