// The end of a joined guest's session: the end rule the scans apply, and the hang-up that
// presses the app's own end control, first in the window the session was seen in, then
// wherever the one end control is now.

#include "helpers/mirelo/room.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

inline constexpr std::string_view kEndRoles[] = {"AXButton"};

// A null reference equals nothing, not even another null, so contains is false for an element that
// was never set.
bool same(const ElementRef& a, const ElementRef& b) { return a && b && a->sameAs(*b); }

bool contains(const ElementList& list, const ElementRef& element) {
  for (const auto& entry : list)
    if (same(entry, element)) return true;
  return false;
}

// Some candidate carries a live label, whatever its role or state.
bool anyLive(std::string_view seat, const ElementList& controls) {
  const std::vector<std::string_view> labels = liveLabels(seat);
  for (const auto& candidate : buttonCandidates(controls))
    if (candidate.matches(labels)) return true;
  return false;
}

}  // namespace

// Decides whether a joined session is over, and updates the session on the way: verifiedInput
// stays set once seen, and owner and marker follow the live controls when they turn up in the
// origin window. A scan that finds no live control is not an end by itself; sessionEnded also
// weighs the input state and the earlier missing scans.
bool Mirelo::ended(const std::string& seat, JoinedGuest& session, GuestInputState input) {
  if (input == GuestInputState::verified) session.verifiedInput = true;
  auto root = automation_.axRoot(seat);
  AttributeValue listed = root ? axAttribute(*root, "AXWindows") : AttributeValue{};
  const auto* windows = std::get_if<ElementList>(&listed);
  // Without a tree only a lost BlackHole input counts.
  if (!windows) return sessionEnded(std::nullopt, input, session.verifiedInput, false, session.missingScans);
  const bool ownerPresent = contains(*windows, session.owner);
  const std::vector<std::string_view> live = liveLabels(seat);

  // Shortcut for the usual healthy scan: if the marker still hangs under its parent and still
  // reads as a live control, the windows need not be searched. After a missing scan the full
  // search runs again.
  if (input == GuestInputState::verified && ownerPresent && session.missingScans == 0) {
    const ElementRef parent = axParent(session.marker);
    const ElementList marker{session.marker};
    // The parent's children are asked as well, because a held reference alone does not show that
    // the element is still in the tree.
    if (parent && contains(axChildren(parent), session.marker) &&
        !intendedButtonIndices(buttonCandidates(marker), live, voiceControlRoles).empty())
      return false;
  }

  const ElementList conversations = conversationWindows(*root);
  std::optional<VoiceChrome> chrome;
  // The owner comes before the origin, and the search stops at the first live window, so a session
  // stays where it is as long as its controls do.
  ElementList examined{session.owner};
  if (!same(session.origin, session.owner)) examined.push_back(session.origin);
  for (const auto& window : examined) {
    if (!contains(conversations, window)) continue;
    GuestCallTarget target = targetOfWindow(seat, window);
    if (target.controls.chrome == VoiceChrome::live && target.element) {
      session.owner = window;
      session.marker = std::move(target.element);
      chrome = VoiceChrome::live;
      break;
    }
    // A window with other voice chrome counts for more than one with none, so an idle origin is
    // reported as idle even if the owner shows nothing.
    if (target.controls.chrome != VoiceChrome::missing) chrome = target.controls.chrome;
  }
  return sessionEnded(chrome.value_or(VoiceChrome::missing), input, session.verifiedInput, !ownerPresent,
                      session.missingScans);
}

// Tries the session's own window first and falls back to a search of the whole app. An app that is
// no longer running counts as hung up. The session is dropped only on success, and
// gateDepartedSeat runs only if there was a session to drop.
RoomResult<> Mirelo::hangUp(const std::string& seat) {
  if (!isGuestSeat(seat)) return automation_.callFailure(kUnknownGuestSeat);
  pendingCalls_.erase(seat);
  const std::optional<RunningApp> app = runningGuest(seat);
  if (!app) {
    if (sessions_.erase(seat)) gateDepartedSeat(seat);
    return {};
  }
  const std::int32_t pid = app->pid;
  // Taken before any activation brings the guest app forward; both ways out below hand the
  // foreground back.
  const RequestingRoom room = RequestingRoom::make(automation_);

  auto session = sessions_.find(seat);
  auto known = guestPIDs_.find(seat);
  // The session's elements belong to the process they were read from, so after a restart with a
  // new pid they are of no use and the owned route is skipped.
  if (session != sessions_.end() && known != guestPIDs_.end() && known->second == pid) {
    if (auto root = automation_.axRoot(seat)) {
      // A failure here is not returned to the caller, since the resolved route may still succeed.
      if (hangUpOwned(seat, session->second, *root, pid)) {
        sessions_.erase(seat);
        gateDepartedSeat(seat);
        room.restore(automation_, pid);
        return {};
      }
      callLog(seat + " owned hang-up unconfirmed; re-resolving");
    }
  }

  auto resolved = hangUpResolved(seat, pid);
  if (resolved && sessions_.erase(seat)) gateDepartedSeat(seat);
  room.restore(automation_, pid);
  return resolved;
}

RoomResult<> Mirelo::hangUpOwned(const std::string& seat, const JoinedGuest& session, const ElementRef& root,
                                 std::int32_t pid) {
  TRY(automation_.activateGuest(seat, pid));
  int presses = 0;
  // Window and button are looked up again for every press, because the first press may have
  // changed the tree and an index is valid only for the list it was computed from.
  auto dispatch = [&](CallAttempt method) -> RoomResult<> {
    // The second press comes after the app was brought forward again.
    if (presses++ > 0) TRY(automation_.activateGuest(seat, pid));
    if (!contains(conversationWindows(root), session.owner)) return automation_.callFailure(kOwnedWindowGone);
    const ElementList controls = conversationControls(session.owner);
    const std::optional<std::size_t> end = intendedButtonIndex(buttonCandidates(controls), endLabels(seat), kEndRoles);
    if (!end) return automation_.callFailure(kOwnedEndAmbiguous);
    return automation_.dispatchVoiceButton(controls[*end], session.owner, pid, endLabel(seat), method);
  };
  // Idle needs positive proof: the origin window must be present and show idle chrome, and no live
  // label may be left in another conversation window or in a dialog. A vanished origin therefore
  // never counts as idle, and the resolved route has to decide.
  auto idle = [&] {
    const ElementList conversations = conversationWindows(root);
    if (!contains(conversations, session.origin) ||
        targetOfWindow(seat, session.origin).controls.chrome != VoiceChrome::idle)
      return false;
    for (const auto& window : conversations)
      if (anyLive(seat, conversationControls(window))) return false;
    for (const auto& window : axList(root, "AXWindows")) {
      if (axString(window, "AXSubrole") != "AXDialog") continue;
      for (const auto& child : axChildren(window))
        if (anyLive(seat, conversationControls(child))) return false;
    }
    return true;
  };
  auto confirmIdle = [&] { return confirmGuestIdle(*platform_.clock, kHangUpConfirm, idle); };
  auto ended = endVoice(seat, dispatch, confirmIdle);
  if (!ended) {
    // The dispatch's failures were logged where they arose.
    if (replyText(ended.error()) == kHangUpUnconfirmed) return automation_.callFailure(kHangUpUnconfirmed);
    return ended;
  }
  // The input state is only logged; it may still read as verified after a successful hang-up.
  callLog(seat + " hang-up AX=idle twice HAL=" + std::string(caseName(guestInputState(seat))));
  return {};
}

std::optional<std::pair<ElementRef, ElementRef>> Mirelo::liveEndButton(const std::string& seat,
                                                                        const ElementRef& root) {
  // Filled in step with controls, so the index chosen there also finds the window. All windows go
  // into one list because the choice has to be made across the whole app.
  std::vector<std::pair<ElementRef, ElementRef>> pairs;
  ElementList controls;
  for (const auto& window : conversationWindows(root))
    for (auto& control : conversationControls(window)) {
      pairs.emplace_back(window, control);
      controls.push_back(std::move(control));
    }
  const std::optional<std::size_t> end = intendedButtonIndex(buttonCandidates(controls), endLabels(seat), kEndRoles);
  if (!end) return std::nullopt;
  return pairs[*end];
}

bool Mirelo::liveGuestControls(const std::string& seat, const ElementRef& root) {
  const std::vector<std::string_view> live = liveLabels(seat);
  for (const auto& window : conversationWindows(root))
    if (!intendedButtonIndices(buttonCandidates(conversationControls(window)), live, voiceControlRoles).empty())
      return true;
  return false;
}

RoomResult<> Mirelo::hangUpResolved(const std::string& seat, std::int32_t pid) {
  // The next root switches the app's web accessibility on again: a reloaded page may have lost it.
  automation_.forgetWebAccessibility(pid);
  const ElementRef root = TRY(automation_.axRoot(seat));
  Clock& clock = *platform_.clock;
  // Two passes with the seat's own method first and a click second. For Claude that is AXPress and
  // then a HID click; for a seat that already clicks, it is two clicks.
  for (const CallAttempt method : {seatMethod(seat), CallAttempt::click}) {
    std::optional<std::pair<ElementRef, ElementRef>> end;
    for (int search = 0; search < kEndSearches && !end; ++search) {
      if (search > 0) clock.sleep(kSearchPause);
      end = liveEndButton(seat, root);
    }
    if (!end) {
      // No end button can mean that the session is over or that the button is out of reach.
      // Several checks without a live control count as over; a single live one makes the hang-up
      // fail.
      for (int check = 0; check < kLiveChecks; ++check) {
        if (check > 0) clock.sleep(kSearchPause);
        if (liveGuestControls(seat, root)) return automation_.callFailure(liveWithoutEndButton(seat));
      }
      callLog(seat + " hang-up: no live voice controls; marking Left");
      return {};
    }
    TRY(automation_.activateGuest(seat, pid));
    TRY(automation_.dispatchVoiceButton(end->second, end->first, pid, endLabel(seat), method));
    // Looser than the owned route: it is enough that no conversation window shows live controls,
    // as there may be no session to name an origin.
    if (confirmGuestIdle(clock, kHangUpConfirm, [&] { return !liveGuestControls(seat, root); })) {
      callLog(seat + " hang-up re-resolved AX=idle twice");
      return {};
    }
  }
  return automation_.callFailure(resolvedHangUpUnconfirmed(seat));
}

}  // namespace mirelo
