/*
 * Decides from successive readings of a guest app whether its call may join, has to wait, needs
 * its voice control pressed, or has ended, and words the outcome for the user. guestInputState
 * first reduces the input devices to three states, and the other decisions branch on those.
 * Nothing here reads a clock or a device: time and readings come in as arguments, and what must
 * last between polls lives in CallConfirmation and in the caller's missingScans. An activation
 * that step asks for has to be reported through record, or step will ask for it again.
 */
#include "helpers/mirelo/calls.h"

#include <utility>

#include "helpers/mirelo/guest_tap.h"

namespace mirelo {

std::string liveWithoutEndButton(std::string_view seat) {
  return "The guest voice window has no unique enabled end button. Press its end button in " + guestAppName(seat) +
         ".";
}

std::string resolvedHangUpUnconfirmed(std::string_view seat) {
  return "The guest voice session did not confirm hang-up. Press its end button in " + guestAppName(seat) + ".";
}

std::string_view caseName(GuestInputState state) {
  switch (state) {
    case GuestInputState::unobservable: return "unobservable";
    case GuestInputState::verified: return "verified";
    case GuestInputState::blocked: return "blocked";
  }
  return {};
}

// With BlackHole as device 7, the inputs {7, 7} are verified, {7, 3} are blocked and an empty list
// is unobservable. One foreign device is enough to block, and without a BlackHole device the
// answer is blocked even when no input is seen.
GuestInputState guestInputState(std::span<const DeviceID> inputs, std::optional<DeviceID> blackHole) {
  if (!blackHole) return GuestInputState::blocked;
  if (inputs.empty()) return GuestInputState::unobservable;
  for (const DeviceID device : inputs)
    if (device != *blackHole) return GuestInputState::blocked;
  return GuestInputState::verified;
}

// Running out of polls means different things: a confirmed voice with unobservable input waits at
// 3 polls left and joins at 0, while an unconfirmed voice is blocked at 0. Blocked input overrides
// both.
GuestJoinDecision guestJoinDecision(GuestInputState input, bool voiceConfirmed, int pollsRemaining) {
  if (input == GuestInputState::blocked) return GuestJoinDecision::block;
  if (voiceConfirmed)
    return input == GuestInputState::verified || pollsRemaining == 0 ? GuestJoinDecision::join
                                                                     : GuestJoinDecision::wait;
  return pollsRemaining <= 0 ? GuestJoinDecision::block : GuestJoinDecision::wait;
}

// Called once per poll. A deadline of 0 means that no attempt has been recorded yet.
CallStep CallConfirmation::step(std::string_view seat, VoiceChrome chrome, GuestInputState input, double now) {
  if (input == GuestInputState::blocked) return kFailStep;
  // Must come before liveSince is set below: voice that first shows after the deadline is too late
  // and fails.
  if (deadline > 0 && deadline < now && !liveSince) return kFailStep;
  if (chrome == VoiceChrome::live) {
    if (!liveSince) liveSince = now;
    // After an attempt its deadline is the limit; voice that was already live gets observationTime
    // from its first sighting. Verified input joins without waiting for either.
    const double limit = deadline > 0 ? deadline : *liveSince + observationTime;
    if (input == GuestInputState::verified) return kJoinStep;
    if (now < limit) return kWaitStep;
    return requiresVerifiedInput ? kFailStep : kJoinStep;
  }
  // Losing the live state forgets the sighting, so a later one has to start its wait afresh.
  liveSince.reset();
  if (now < deadline) return kWaitStep;
  // Only an idle control is pressed, and only while no attempt is on record, so one confirmation
  // asks for one press at most.
  if (chrome == VoiceChrome::idle && attempts.empty()) return CallStep::activate(seatMethod(seat));
  return kFailStep;
}

// An attempt that could not be performed is recorded too and starts the same deadline, so it also
// rules out a second activation.
void CallConfirmation::record(CallAttempt attempt, bool performed, double now) {
  attempts.push_back(std::string(rawValue(attempt)) + (performed ? "" : " (unavailable)"));
  deadline = now + observationTime;
}

std::string CallConfirmation::failure(VoiceChrome chrome, GuestInputState input) const {
  const char* hal = input == GuestInputState::verified  ? "BlackHole"
                    : input == GuestInputState::blocked ? "non-BlackHole or unavailable device"
                                                        : "unobservable";
  std::string tried;
  for (const auto& attempt : attempts) tried += (tried.empty() ? "" : ", ") + attempt;
  return "Call could not confirm voice. Attempts: " + (tried.empty() ? std::string("none") : tried) +
         ". AX: " + std::string(rawValue(chrome)) + ". HAL: " + hal + ". Retry Call.";
}

// One odd reading does not end a session; two in a row do. Idle, then live with verified input,
// then idle counts 1, 0, 1 and goes on, while idle twice reaches 2 and ends. Blocked input ends it
// at once and leaves the counter as it was. The caller must keep one counter per session and pass
// it to each scan.
bool sessionEnded(std::optional<VoiceChrome> chrome, GuestInputState input, bool verifiedBefore, bool windowGone,
                  int& missingScans) {
  if (input == GuestInputState::blocked) return true;
  const bool unobservable = input == GuestInputState::unobservable;
  // An absent `chrome` equals neither idle nor missing, so it can count only through input that
  // was verified before and is now unobservable.
  const bool missing = chrome == VoiceChrome::idle || (verifiedBefore && unobservable) ||
                       (windowGone && chrome == VoiceChrome::missing && unobservable);
  missingScans = missing ? missingScans + 1 : 0;
  return missingScans >= 2;
}

namespace {

// An empty `fix` means that the row offers no remedy.
struct Row {
  const char* status;
  const char* message;
  const char* fix;
};

constexpr Row kNotInstalled{"Not installed", "Install the desktop app to include this seat.", "download"};
constexpr Row kNotRunning{"Installed, not running", "Open the app and its intended conversation.", "open"};
constexpr Row kUnsupported{"Needs macOS 14.2",
                           "App seats require macOS 14.2 or later. You + the local chair work now.", "voice"};
constexpr Row kNoAccessibility{
    "Needs Accessibility",
    "Allow this edition\u2019s Vuzevezor Aruz audio helper in macOS Accessibility, then return here.",
    "accessibility"};
constexpr Row kRestart{"Needs BlackHole restart",
                       "BlackHole is installed but not loaded. Restart this Mac when convenient. You + the local chair "
                       "work now.",
                       "voice"};
constexpr Row kNoBlackHole{"Needs BlackHole",
                           "App guests need BlackHole 2ch as their input. You + the local chair work now.", "blackhole"};
constexpr Row kJoined{"Joined \u00b7 gated", "Call joined. This seat only speaks when it has the floor.", ""};
constexpr Row kUnidentified{
    "Running",
    "Open your intended conversation, then use one-tap Call. No unrecognized control will be pressed.", "open"};
constexpr Row kReady{"Ready", "Call is ready. Audio stays gated until this seat has the floor.", ""};
constexpr Row kNoInput{"Needs BlackHole input",
                       "Select BlackHole 2ch as this app\u2019s microphone, then use one-tap Call.", "open"};

}  // namespace

// The first unmet requirement wins and hides those after it, so the order of the tests is the
// order in which a user should solve them. A pending restart is tested before the missing device,
// otherwise an installed but unloaded BlackHole would be reported as absent.
core::Json guestDiscovery(bool installed, bool running, bool accessibility, bool loaded, bool restart,
                          bool supported, bool identified, bool inputReady, bool joined, std::string callLabel) {
  const Row& row = !installed       ? kNotInstalled
                   : !running       ? kNotRunning
                   : !supported     ? kUnsupported
                   : !accessibility ? kNoAccessibility
                   : restart        ? kRestart
                   : !loaded        ? kNoBlackHole
                   : joined         ? kJoined
                   : !identified    ? kUnidentified
                   : inputReady     ? kReady
                                    : kNoInput;
  // Readiness is tested by address, so `row` has to stay a reference to the table entry; a copy
  // would never equal &kReady. A joined seat reports ready as false.
  return {{"installed", installed}, {"running", running},   {"ready", &row == &kReady},
          {"status", row.status},   {"message", row.message}, {"fix", row.fix},
          {"callLabel", std::move(callLabel)}};
}

}  // namespace mirelo
