// Joining a guest call: the preparation, the confirmation polls (150 ms apart, for at most 55 s
// from the "call"), and the one press of each seat's start control.

#include <chrono>

#include "helpers/mirelo/room.h"
#include "helpers/mirelo/uuid.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

using core::Json;

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Null matches nothing, not even another null, so a window that has gone away cannot pass for an
// origin that has none.
bool same(const ElementRef& a, const ElementRef& b) { return a && b && a->sameAs(*b); }

// The entry of `list` that is `element`.
ElementRef among(const ElementList& list, const ElementRef& element) {
  for (const auto& entry : list)
    if (same(entry, element)) return entry;
  return nullptr;
}

std::string yesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

// The first poll runs right here, so the call's reply may be emitted before this returns; an empty
// success only means that the preparation held. The life counts from `startedAt`, not from the end
// of `join`: a preparation of 56 s leaves nothing of the 55 s, and the first poll fails.
RoomResult<> Mirelo::startCall(const std::string& seat, std::int64_t id, double startedAt) {
  Joining joined = TRY(join(seat));
  pollGuestJoin({.seat = seat,
                 .pid = joined.pid,
                 .token = std::move(joined.token),
                 .id = id,
                 .origin = std::move(joined.origin),
                 .expires = startedAt + kCallLife,
                 .progress = {}});
  return {};
}

// Runs the checks in a fixed order, so the first one that fails chooses the sentence. The pending
// token is stored only at the very end, hence no failure in here leaves the seat pending; an
// opened BlackHole output, an armed tap and the added listener do stay.
RoomResult<Mirelo::Joining> Mirelo::join(const std::string& seat) {
  if (!mixer_->active()) return roomFailure(kRoomNotStarted);
  const std::optional<DeviceID> blackHole = platform_.devices->blackHoleDevice();
  if (!blackHole) return roomFailure(kBlackHoleUnavailable);
  checkBlackHoleClock();
  // Only the preparation opens a missing output. Once the polls run, an output that is gone ends
  // the call with `blackHoleError_`.
  if (!blackHoleOutput_) TRY(openBlackHoleOutput(*blackHole));
  if (!isGuestSeat(seat)) return roomFailure(kUnknownGuestSeat);
  if (pendingCalls_.contains(seat)) return roomFailure(kCallPending);
  const bool trusted = platform_.permissions->accessibilityTrusted();
  if (!trusted) return roomFailure(kAccessibilityForCallControls);
  const GuestInputState input = guestInputState(seat);
  if (input == GuestInputState::blocked) return roomFailure(guestInputFailure);
  // AX can only read true here, as an untrusted process has returned above. Missing permission to
  // post events is logged but does not stop the preparation.
  callLog(seat + " Call AX=" + yesNo(trusted) + " posting=" + yesNo(platform_.permissions->eventPostingGranted()) +
          " HAL=" + std::string(caseName(input)));

  // A failure inside goes straight back to the caller, while an empty target means that no start
  // or session control was identified, which for ChatGPT still leaves the File > New Chat route.
  std::optional<GuestCallTarget> target = TRY(automation_.resolveCallTarget(seat));
  if (!target) {
    const std::optional<RunningApp> app = runningGuest(seat);
    if (seat == "dot" && app && !automation_.guestChromeAmbiguous(seat)) {
      callLog("dot no voice button; trying File > New Chat " + automation_.callTargetDiagnostic(seat));
      // Taken before the new chat is opened, so that it can give the foreground back. It is used
      // only when no target comes of it; otherwise the preparation goes on with ChatGPT as it
      // stands.
      const RequestingRoom room = RequestingRoom::make(automation_);
      target = automation_.openChatGPTNewChat(app->pid, dotNewChatTries_);
      if (!target) room.restore(automation_, app->pid);
    }
    if (!target) {
      callLog(seat + " unidentified " + automation_.callTargetDiagnostic(seat));
      return roomFailure(unidentifiedCallFailure(seat));
    }
  }

  if (!taps_.contains(seat)) TRY(armTap(seat));  // kept when a later step fails
  mixer_->addListener(seat);
  // Resolving the target, opening a chat and arming the tap all take time, so the root, the app
  // and the input are read again before the call becomes pending. An app restarted meanwhile has
  // another pid than the target's owner and fails here; -1 stands for an owner that is missing or
  // has no pid.
  const ElementRef root = TRY(automation_.axRoot(seat));
  const std::int32_t owner = target->owner ? target->owner->pid().value_or(-1) : -1;
  const std::optional<RunningApp> app = runningGuest(seat);
  if (owner < 0 || !app || app->pid != owner) return roomFailure(kCallPreparationChanged);
  // For Claude the conversation found now must still be the one that was resolved. A live session
  // is exempt, since its controls may sit in a window other than the conversation.
  if (seat != "dot" && target->controls.chrome != VoiceChrome::live && !same(callConversation(root), target->owner))
    return roomFailure(kCallPreparationChanged);
  if (guestInputState(seat) == GuestInputState::blocked) return roomFailure(kCallPreparationChanged);
  if (seat == "claude") lastFallback_.clear();

  Joining joined{owner, newUUID(), std::move(*target)};
  // Each poll compares its own token with this entry. Removing or replacing the entry is therefore
  // enough to cancel the chain of polls that belongs to it.
  pendingCalls_[seat] = joined.token;
  seatErrors_.erase(seat);
  return joined;
}

// The one `Poll` is moved from timer to timer, carrying its attempts and origin along. The weak
// reference keeps a waiting poll from holding the room alive; if the room is gone, the chain ends
// without a reply.
void Mirelo::schedulePoll(Poll poll) {
  control_->after(seconds(kCallPoll), [weak = weak_from_this(), poll = std::move(poll)]() mutable {
    if (auto room = weak.lock()) room->pollGuestJoin(std::move(poll));
  });
}

// Ends a call that is still pending. The token and the seat's error are settled and a scan is made
// before `health()` is read, so the status in the reply already shows the failure.
void Mirelo::failPoll(const Poll& poll, const std::string& sentence) {
  callLog(poll.seat + " " + sentence);
  pendingCalls_.erase(poll.seat);
  seatErrors_[poll.seat] = sentence;
  scan(true);
  emit({{"id", poll.id}, {"ok", false}, {"error", sentence}, {"status", health()}});
}

// One look at the guest: check that the call still stands, find its target again, then let
// `progress` choose between waiting, pressing, failing and joining. Every path ends in one reply
// or in one further poll, never both, which is what gives a call a single answer.
void Mirelo::pollGuestJoin(Poll poll) {
  const std::string& seat = poll.seat;
  // The entry is missing after a cancellation and differs when a newer call has taken the seat.
  // This path answers for the old id alone and leaves the pending entry and the seat's error
  // untouched, as they may belong to the newer call.
  if (auto pending = pendingCalls_.find(seat); pending == pendingCalls_.end() || pending->second != poll.token) {
    emit({{"id", poll.id}, {"ok", false}, {"error", kCallCancelled}, {"status", health()}});
    return;
  }
  const std::optional<RunningApp> app = runningGuest(seat);
  if (!mixer_->active() || !app || app->pid != poll.pid || !taps_.contains(seat)) return failPoll(poll, kCallRoomChanged);
  auto rooted = automation_.axRoot(seat);
  if (!rooted) return failPoll(poll, kCallRoomChanged);
  const ElementRef root = *rooted;
  reconcileLateTap(seat);

  // The current target, afresh from the root.
  const bool attempted = !poll.progress.attempts.empty();
  std::optional<GuestCallTarget> current;
  if (seat == "dot") {
    // Before the press any ChatGPT target found from the root will do. After it only the window
    // that was pressed counts, so a session in another window cannot confirm this call.
    if (!attempted) {
      current = targetOfDot(root);
    } else if (const ElementRef window = among(conversationWindows(root), poll.origin.owner)) {
      current = targetOfWindow(seat, window);
    }
  } else {
    auto voice = claudeVoiceWindow(root);
    if (!voice) return failPoll(poll, unidentifiedCallFailure(seat));
    if (*voice) {
      GuestCallTarget voiceTarget = targetOfWindow(seat, *voice);
      // An idle voice window is passed over, so that the conversation below can supply the start
      // control instead.
      if (voiceTarget.controls.chrome != VoiceChrome::idle) current = std::move(voiceTarget);
    }
    if (!current) {
      const ElementRef call = callConversation(root);
      // Normally the conversation must be the one the call began with. A different one is accepted
      // only if the call began with a live session and its window is no longer listed.
      if (same(call, poll.origin.owner) ||
          (call && poll.origin.controls.chrome == VoiceChrome::live &&
           !among(conversationWindows(root), poll.origin.owner)))
        current = targetOfWindow(seat, call);
    }
  }

  // ChatGPT without a voice button before anything was pressed: File > New Chat, at most twice
  // a call.
  if (seat == "dot" && !attempted && (!current || current->controls.chrome == VoiceChrome::missing) &&
      dotNewChatTries_ < newChatFallbackLimit && !automation_.guestChromeAmbiguous(seat)) {
    const RequestingRoom room = RequestingRoom::make(automation_);
    current = automation_.openChatGPTNewChat(poll.pid, dotNewChatTries_);
    if (!current) {
      room.restore(automation_, poll.pid);
      return failPoll(poll, unidentifiedCallFailure(seat));
    }
  }

  const VoiceChrome chrome = current ? current->controls.chrome : VoiceChrome::missing;
  const GuestInputState input = guestInputState(seat);
  // The call was prepared on a start control and has pressed nothing, so a session that is live
  // now was started by something else. The call fails instead of adopting it.
  if (poll.origin.controls.chrome == VoiceChrome::idle && !attempted && chrome == VoiceChrome::live)
    return failPoll(poll, kVoiceStateChanged);
  // The seat is remembered beyond this call. Once its input has been verified, a later
  // unobservable input no longer suffices to confirm a session.
  if (input == GuestInputState::verified) observedGuestInputs_.insert(seat);
  poll.progress.requiresVerifiedInput = observedGuestInputs_.contains(seat);
  const double now = platform_.clock->uptime();
  // This comes before the step is chosen, so a session that would be confirmed by this very poll
  // still fails once the time is up. For a call started at 100 s, a poll at 154.9 s goes on and
  // one at 155 s fails.
  if (now >= poll.expires) return failPoll(poll, poll.progress.failure(chrome, input));
  checkBlackHoleClock();
  if (!blackHoleOutput_) return failPoll(poll, blackHoleError_);
  // Nothing is decided before the guests can hear the room.
  if (clockFrames_ == 0) return schedulePoll(std::move(poll));

  const CallStep next = poll.progress.step(seat, chrome, input, now);
  switch (next.kind) {
    case CallStep::Kind::wait: return schedulePoll(std::move(poll));
    case CallStep::Kind::fail: return failPoll(poll, poll.progress.failure(chrome, input));
    case CallStep::Kind::activate: {
      // Built while `poll` is still whole: the call below moves it away, and its sentence must
      // describe the attempts made before this one.
      const std::string unconfirmed = poll.progress.failure(chrome, input);
      return attempt(std::move(poll), current, root, unconfirmed);
    }
    case CallStep::Kind::join: break;
  }
  if (!current || !current->element) return failPoll(poll, poll.progress.failure(chrome, input));
  // `origin` is the window the call was prepared in or pressed in, `owner` the window that shows
  // the session now; for Claude the two may differ, as when a voice window opens.
  sessions_[seat] = JoinedGuest{.origin = poll.origin.owner,
                                .owner = current->owner,
                                .marker = current->element,
                                .verifiedInput = input == GuestInputState::verified,
                                .missingScans = 0};
  callLog(seat + " joined AX=live HAL=" + std::string(caseName(input)));
  pendingCalls_.erase(seat);
  scan(true);
  emit({{"id", poll.id}, {"ok", true}, {"status", health()}});
}

void Mirelo::attempt(Poll poll, const std::optional<GuestCallTarget>& current, const ElementRef& root,
                     const std::string& unconfirmed) {
  const std::string seat = poll.seat;
  if (!current || !current->element) return failPoll(poll, unconfirmed);
  // A start control that is still the one the call was prepared with, unless a session was live.
  const GuestCallTarget* operated = &*current;
  if (poll.origin.controls.chrome != VoiceChrome::live) {
    if (!same(current->owner, poll.origin.owner) || current->controls.startName != poll.origin.controls.startName)
      return failPoll(poll, unconfirmed);
    // Points into `poll.origin`, so the origin may be replaced only after the press has used it.
    operated = &poll.origin;
  }

  const RequestingRoom room = RequestingRoom::make(automation_);
  auto pressed = seat == "dot" ? clickDotEntry(*operated, root, poll.pid) : performClaudeAttempt(root, poll.pid, *operated);
  if (!pressed) {
    room.restore(automation_, poll.pid);
    return failPoll(poll, isRoomFailure(pressed.error()) ? replyText(pressed.error()) : unidentifiedCallFailure(seat));
  }
  // The time is read after the press, so the seconds spent searching for the control do not count
  // against the wait for a session.
  poll.progress.record(seatMethod(seat), true, platform_.clock->uptime());
  // After a successful press the foreground goes back only after a short delay, on a timer of its
  // own that does not depend on how the call ends. After a failed press it goes back at once.
  control_->after(seconds(kRestoreDelay), [weak = weak_from_this(), room, pid = poll.pid] {
    if (auto held = weak.lock()) room.restore(held->automation_, pid);
  });
  // Later polls follow the target that was really pressed. By way of the menu extra that is the
  // new conversation window, not the extra the call was prepared with.
  poll.origin = std::move(*pressed);
  schedulePoll(std::move(poll));
}

// Works in one or two stages. A menu extra first has its "New voice chat" item pressed; then, on
// both routes, the start button of the focused conversation window is clicked. The window's target
// is returned.
RoomResult<GuestCallTarget> Mirelo::clickDotEntry(const GuestCallTarget& target, const ElementRef& root,
                                                  std::int32_t pid) {
  Clock& clock = *platform_.clock;
  if (target.isMenuExtra) {
    TRY(automation_.activateGuest("dot", pid));
    const GuestCallTarget again = targetOfDot(root);
    if (!again.isMenuExtra || !same(again.owner, target.owner) || again.controls.chrome != VoiceChrome::idle ||
        !again.element || !automation_.guestFront(pid))
      return automation_.callFailure(kLostMenuEntry);
    const std::optional<Frame> itemFrame = axFrame(again.element);
    // An item with a frame that can be clicked means the menu is already open, and pressing the
    // extra again is skipped.
    if (!itemFrame || !automation_.displayForClick(*itemFrame)) {
      // The extra's menu is closed: open it, once the extra is verified under its own centre.
      const std::optional<Frame> extraFrame = axFrame(again.owner);
      if (!extraFrame || !automation_.voiceHit(again.owner, *extraFrame, pid) || !automation_.guestFront(pid))
        return automation_.callFailure(kMenuExtraUnverified);
      callLog("ChatGPT menu extra AXPress status=" + std::to_string(again.owner->perform("AXPress")));
    }
    bool pressed = false;
    for (int search = 0; search < kMenuItemSearches && !pressed; ++search) {
      if (search > 0) clock.sleep(kSearchPause);
      ElementList items;
      for (auto& [extra, item] : chatGPTMenuItems(root))
        if (same(extra, again.owner)) items.push_back(std::move(item));
      const std::vector<std::size_t> found =
          intendedButtonIndices(buttonCandidates(items), kMenuStartLabels, voiceMenuRoles);
      // None or several matches are treated alike: nothing is pressed and the search goes round
      // again, until its tries run out.
      if (found.size() != 1) continue;
      const ElementRef& item = items[found.front()];
      const std::optional<Frame> frame = axFrame(item);
      if (!frame || !automation_.displayForClick(*frame)) continue;
      if (!automation_.guestFront(pid)) break;
      callLog("New voice chat AXPress status=" + std::to_string(item->perform("AXPress")));
      // Set whatever status the press returned; whether it worked is judged by the window search
      // that follows.
      pressed = true;
    }
    if (!pressed) return automation_.callFailure(kNewVoiceChatUnresolved);
  }

  TRY(automation_.activateGuest("dot", pid));
  std::optional<GuestCallTarget> window;
  for (int search = 0; search < kDotStartSearches && !window; ++search) {
    if (search > 0) clock.sleep(kSearchPause);
    GuestCallTarget built = targetOfDot(root);
    // After "New voice chat" any focused conversation will do; otherwise only the same window.
    if (!built.isMenuExtra && built.controls.chrome == VoiceChrome::idle &&
        same(focusedConversation(root), built.owner) && (target.isMenuExtra || same(target.owner, built.owner)))
      window = std::move(built);
  }
  if (!window) return automation_.callFailure(kDotStartUnresolved);
  if (!window->element || guestInputState("dot") == GuestInputState::blocked)
    return automation_.callFailure(guestInputFailure);
  const std::string label = window->controls.startName ? *window->controls.startName : std::string(windowStartLabel("dot"));
  TRY(automation_.dispatchVoiceButton(window->element, window->owner, pid, label, CallAttempt::click));
  return std::move(*window);
}

// Reads everything once after activation, without the repeated searches of the ChatGPT route. The
// conversation must still be the focused one, and the control is looked up afresh, so the element
// pressed may differ from the prepared one; that is logged, not refused.
RoomResult<GuestCallTarget> Mirelo::performClaudeAttempt(const ElementRef& root, std::int32_t pid,
                                                         const GuestCallTarget& original) {
  TRY(automation_.activateGuest("claude", pid));
  const ElementRef focused = focusedConversation(root);
  if (!same(focused, original.owner)) return automation_.callFailure(kLostClaudeConversation);
  auto voice = claudeVoiceWindow(root);
  if (!voice) return automation_.callFailure(kClaudeVoiceWindows);
  // A second voice window is tolerated only while it shows an idle start control. One with a
  // session, or with no recognised control, stops the press.
  if (*voice && !same(*voice, focused) && targetOfWindow("claude", *voice).controls.chrome != VoiceChrome::idle)
    return automation_.callFailure(kOtherClaudeVoiceWindow);
  GuestCallTarget target = targetOfWindow("claude", focused);
  if (target.controls.chrome != VoiceChrome::idle || !target.element)
    return automation_.callFailure(kClaudeStartUnresolved);
  callLog("Talk with Claude rebound sameElement=" + yesNo(same(original.element, target.element)));
  const GuestInputState input = guestInputState("claude");
  callLog("Talk with Claude HAL=" + std::string(caseName(input)));
  if (input == GuestInputState::blocked) return automation_.callFailure(guestInputFailure);
  TRY(automation_.dispatchVoiceButton(target.element, target.owner, pid, windowStartLabel("claude"),
                                      CallAttempt::press));
  return target;
}

}  // namespace mirelo
