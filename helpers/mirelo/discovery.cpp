// Guest discovery: each guest seat's readiness in the status report, kept fresh by a 2 s timer
// and by every app that starts or ends on the desktop; the scan also notices guests that quit
// or restarted and sessions that ended. And the one-tap fixes the entries offer.

#include <array>

#include "helpers/mirelo/room.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

constexpr std::array<std::string_view, 2> kScanOrder = {"dot", "claude"};

// The fixes a seat error may stand in for.
bool errorMayShow(const core::Json& entry) {
  // A missing fix reads as empty, so an entry that asks for nothing can give way to the error. One
  // asking for "accessibility", "blackhole" or "download" keeps its own text, because that more
  // basic problem has to be solved first.
  const std::string fix = entry.value("fix", "");
  return fix.empty() || fix == "open";
}

}  // namespace

// May be called again: the timer is replaced each time, while observing_ keeps the app observer
// registered once.
void Mirelo::observeDiscovery() {
  scan(false);
  if (!observing_) {
    observing_ = true;
    // The callback may arrive outside the room's queue, so it touches no room state and only posts
    // to control. The weak pointer lets a room that is already gone be skipped.
    platform_.guestApps->observe([weak = weak_from_this(), control = control_] {
      control->async([weak] {
        if (auto room = weak.lock()) {
          room->seatErrors_.clear();
          // Forced, so that an app change just after a timer scan is not swallowed by the
          // throttle.
          room->scan(true);
          room->publish();
        }
      });
    });
  }
  discoveryTimer_ = control_->repeating(kDiscoveryPeriod, kDiscoveryPeriod, [weak = weak_from_this()] {
    if (auto room = weak.lock()) {
      room->scan(false);
      room->publish();
    }
  });
}

void Mirelo::scan(bool force) {
  const double now = epochMS();
  if (!force && now - lastScan_ < kScanThrottleMs) return;
  lastScan_ = now;

  const bool loaded = platform_.devices->blackHoleDevice().has_value();
  // As in the report: the device is installed exactly when it is there, so it never waits for
  // a restart.
  const bool restart = false;
  const bool trusted = platform_.permissions->accessibilityTrusted();
  const bool supported = true;

  for (const std::string_view name : kScanOrder) {
    const std::string seat(name);
    const std::optional<RunningApp> app = runningGuest(seat);

    // The app quit or restarted: whatever was known of its process goes.
    if (auto known = guestPIDs_.find(seat); known != guestPIDs_.end() && (!app || app->pid != known->second)) {
      if (sessions_.erase(seat)) gateDepartedSeat(seat);
      taps_.erase(seat);
      observedGuestInputs_.erase(seat);
      pendingCalls_.erase(seat);
      seatErrors_.erase(seat);
    }
    if (app)
      guestPIDs_[seat] = app->pid;
    else
      guestPIDs_.erase(seat);
    if (mixer_->active() && app) reconcileLateTap(seat);

    const GuestInputState input = app && trusted ? guestInputState(seat) : GuestInputState::unobservable;
    if (input == GuestInputState::verified) observedGuestInputs_.insert(seat);

    std::optional<JoinedGuest> session;
    // The session is moved out so that scanGuest can empty the optional when the call has ended.
    // Until it is put back, sessions_ has no entry for this seat.
    if (auto held = sessions_.find(seat); held != sessions_.end()) {
      session = std::move(held->second);
      sessions_.erase(held);
    }
    const bool hadSession = session.has_value();
    const std::optional<GuestCallTarget> target = scanGuest(
        session, pendingCalls_.contains(seat),
        [&](JoinedGuest& joined) { return trusted && ended(seat, joined, input); },
        [&]() -> std::optional<GuestCallTarget> {
          if (!app || !trusted) return std::nullopt;
          auto found = automation_.callTarget(seat);
          return found ? std::move(*found) : std::nullopt;
        });
    if (session) sessions_[seat] = std::move(*session);
    // Gates only a session that ended in this pass; one dropped by the pid check above was gated
    // there.
    if (hadSession && !sessions_.contains(seat)) gateDepartedSeat(seat);
    // Outside a room, a tap is released once the app shows its idle call control; a running room
    // keeps it for the coming call.
    if (!mixer_->active() && target && target->controls.chrome == VoiceChrome::idle) taps_.erase(seat);

    core::Json entry = guestDiscovery(
        guestBundle(seat).has_value(), app.has_value(), trusted, loaded, restart, supported, target.has_value(),
        trusted && app && input != GuestInputState::blocked, sessions_.contains(seat),
        target ? target->controls.label : std::string(seat == "dot" ? "Call" : "Duet"));
    if (pendingCalls_.contains(seat) && !sessions_.contains(seat) && app && loaded && trusted) {
      entry["ready"] = false;
      entry["status"] = "Call attempted \u00b7 still gated";
      entry["message"] = "Call was attempted. Checking the voice session and the app\u2019s reported microphone input.";
      entry["fix"] = "open";
    }
    // Comes after the pending-call text and may replace it, since that entry's fix is "open" too.
    if (auto error = seatErrors_.find(seat);
        error != seatErrors_.end() && !sessions_.contains(seat) && errorMayShow(entry)) {
      entry["ready"] = false;
      entry["status"] = error->second == guestProcessNotReady(seat) ? "Audio not ready yet" : "Still gated";
      entry["message"] = error->second;
      entry["fix"] = "open";
    }
    discovery_[seat] = std::move(entry);
  }
}

RoomResult<> Mirelo::fix(const std::string& seat) {
  if (!isGuestSeat(seat)) return roomFailure(kUnknownGuestSeat);
  // A seat that is being called or has joined is left alone, and the reply is still ok.
  if (pendingCalls_.contains(seat) || sessions_.contains(seat)) return {};
  // The error goes before the forced scan because it would have set the fix to "open"; the choice
  // below then rests on the machine as it stands.
  seatErrors_.erase(seat);
  scan(true);
  auto entry = discovery_.find(seat);
  if (entry == discovery_.end() || !entry->second.contains("fix") || !entry->second["fix"].is_string()) return {};
  const std::string fix = entry->second["fix"].get<std::string>();

  if (fix == "open") {
    // A launch that fails later says so in the seat's entry.
    auto failed = [weak = weak_from_this(), control = control_, seat](bool started) {
      if (started) return;
      control->async([weak, seat] {
        if (auto room = weak.lock()) {
          room->seatErrors_[seat] = kGuestCouldNotOpen;
          room->scan(true);
          room->publish();
        }
      });
    };
    // Without a bundle no launch is tried. A launch refused at once gives the same failure, while
    // a later one reaches the entry through the callback.
    if (!guestBundle(seat) || !platform_.fixes->launch(seat, std::move(failed))) return roomFailure(kGuestUninstalled);
  } else if (fix == "download") {
    platform_.fixes->openPage(seat == "dot" ? kDotDownloadPage : kClaudeDownloadPage);
  } else if (fix == "accessibility") {
    if (!platform_.fixes->openAccessibilitySettings()) return roomFailure(kOpenAccessibilitySettings);
  } else if (fix == "blackhole") {
    platform_.fixes->addBlackHole();
  }
  return {};
}

}  // namespace mirelo
