/*
 * Decides what a tap on a guest app should follow, creates the tap and passes its audio on.
 * GuestTap::create gathers the running app's processes, lets guestTapPlan accept or refuse them,
 * fills the shared state and only then asks the platform for the tap. From there a block goes
 * through receiveGuestTap to the mixer, and on to the handler if the mixer accepts it. The handler
 * is held in an atomic pointer because the tap's thread reads it while the control queue may
 * replace it.
 */
#include "helpers/mirelo/guest_tap.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "helpers/mirelo/values.h"

namespace mirelo {

// What the IO procedure reaches: the seat, the mixer (weakly) and the handler. The tap holds it;
// the procedure holds it weakly, so a dropped tap stops delivering at once.
struct GuestTap::Shared {
  std::string seat;
  std::weak_ptr<FloorMixer> mixer;
  std::shared_ptr<Clock> clock;
  std::atomic<std::shared_ptr<const OnAudio>> onAudio;
};

// Every seat other than "dot" gets Claude's name, so a caller has to rule out non-guest seats
// first, as matchesGuest does.
std::string appFilename(std::string_view seat) { return seat == "dot" ? "ChatGPT.desktop" : "Claude.desktop"; }

std::string guestAppName(std::string_view seat) { return seat == "dot" ? "ChatGPT" : "Claude"; }

bool matchesGuest(std::string_view seat, std::string_view url) {
  if (!isGuestSeat(seat)) return false;
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/Claude.desktop/" leaves "Claude.desktop"; a url
  // without a slash is compared whole.
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  return last == appFilename(seat);
}

std::string guestProcessNotReady(std::string_view seat) {
  return guestAppName(seat) + " hasn\u2019t started its audio yet. Wait a moment, then retry Call.";
}

RoomResult<GuestTapPlan> guestTapPlan(std::string_view seat, bool running, const std::optional<std::string>& bundle,
                                      std::span<const ProcessID> processes,
                                      std::span<const std::string> processBundles, bool bundleIDsSupported) {
  if (!running || !bundle || bundle->empty())
    return roomFailure("Open " + guestAppName(seat) + " to the intended conversation, then retry Call.");
  GuestTapPlan plan;
  plan.processes.assign(processes.begin(), processes.end());
  if (bundleIDsSupported) {
    // The set sorts and drops duplicates, so the result does not depend on the order in which the
    // processes were listed.
    std::set<std::string> ids;
    for (const auto& id : processBundles)
      if (!id.empty()) ids.insert(id);
    ids.insert(*bundle);
    ids.insert(*bundle + ".helper");
    plan.bundleIDs.assign(ids.begin(), ids.end());
    plan.restore = true;
    return plan;
  }
  // Without bundle taps there must be a process to attach to. A bundle plan may have none yet,
  // which is how a tap comes to be armed late.
  if (plan.processes.empty()) return roomFailure(guestProcessNotReady(seat));
  return plan;
}

LateTapAction lateTapAction(std::span<const ProcessID> current, std::span<const ProcessID> attached) {
  if (current.empty()) return LateTapAction::wait;
  // One current process that is not attached is enough to rearm; attached processes that are no
  // longer current do not matter.
  for (const ProcessID process : current)
    if (std::find(attached.begin(), attached.end(), process) == attached.end()) return LateTapAction::rearm;
  return LateTapAction::attached;
}

void receiveGuestTap(std::span<const AudioBuffer> input, std::string_view seat, double rate, FloorMixer& mixer,
                     const OnAudio* onAudio, double now) {
  if (input.empty()) return;
  const AudioBuffer& first = input.front();
  // Samples are 4 bytes wide. Zero channels must be ruled out before the division below, and a
  // buffer shorter than one frame is dropped.
  if (!first.data || first.channels == 0 || first.bytes / 4 < first.channels) return;
  const std::size_t channels = first.channels;
  const std::size_t frames = first.bytes / 4 / channels;
  const auto* samples = static_cast<const float*>(first.data);
  // The left channel as it is: the apps play the same voice on both.
  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) mono[i] = samples[i * channels];
  // The mixer decides first, so the handler never gets a block it refused. An empty std::function
  // would throw when called, hence the check of its content as well as of the pointer.
  if (!mixer.receive(mono, seat, rate, now) || !onAudio || !*onAudio) return;
  (*onAudio)(AudioBlock{std::move(mono), rate});
}

GuestTap::GuestTap(std::string seat, GuestTapPlan plan)
    : seat_(std::move(seat)), plan_(std::move(plan)), shared_(std::make_shared<Shared>()) {}

GuestTap::~GuestTap() { close(); }

RoomResult<std::shared_ptr<GuestTap>> GuestTap::create(const std::string& seat, std::shared_ptr<FloorMixer> mixer,
                                                       const Platform& platform) {
  const std::optional<RunningApp> running = isGuestSeat(seat) ? platform.guestApps->runningGuest(seat) : std::nullopt;
  std::optional<std::string> bundle = running ? std::optional(running->bundleID) : std::nullopt;
  if (!bundle && isGuestSeat(seat)) bundle = platform.guestApps->installedBundle(seat);
  std::vector<ProcessID> ids;
  std::vector<std::string> bundles;
  if (running && bundle && !bundle->empty()) {
    for (const auto& process : platform.taps->processes(*running)) {
      // The dot keeps out bundles that merely share a prefix: for "com.x.app", "com.x.app.helper"
      // passes and "com.x.apple" does not.
      if (process.bundleID != *bundle && !process.bundleID.starts_with(*bundle + ".")) continue;
      ids.push_back(process.id);
      bundles.push_back(process.bundleID);
    }
  }
  GuestTapPlan plan =
      TRY(guestTapPlan(seat, running.has_value(), bundle, ids, bundles, platform.taps->bundleTapsSupported()));

  std::shared_ptr<GuestTap> tap(new GuestTap(seat, std::move(plan)));
  tap->armedLate = ids.empty();
  tap->shared_->seat = seat;
  tap->shared_->mixer = mixer;
  tap->shared_->clock = platform.clock;
  ProcessTaps::Block block = [shared = std::weak_ptr<Shared>(tap->shared_)](std::span<AudioBuffer> in, double rate) {
    // The locks hold the state and the mixer until this block is done, even if their owners let go
    // meanwhile.
    auto held = shared.lock();
    if (!held) return;
    auto mixer = held->mixer.lock();
    if (!mixer) return;
    const auto onAudio = held->onAudio.load();
    receiveGuestTap(in, held->seat, rate, *mixer, onAudio.get(), held->clock->epochMS());
  };
  // Reading running is valid here because guestTapPlan has already refused an app that is not
  // running.
  tap->tap_ = TRY(platform.taps->create(TapRequest{seat, tap->plan_, *running}, std::move(block)));
  if (tap->tap_->format().common != CommonFormat::float32) {
    tap->close();
    return roomFailure(kFloat32Required);
  }
  return tap;
}

void GuestTap::close() {
  // The handler goes first, so a block that arrives while the tap is closing finds none. A second
  // close is harmless, which lets the destructor call it again.
  shared_->onAudio.store(nullptr);
  if (!tap_) return;
  tap_->close();
  tap_.reset();
}

std::vector<ProcessID> GuestTap::attachedProcesses() { return tap_ ? tap_->attachedProcesses() : std::vector<ProcessID>{}; }

void GuestTap::setOnAudio(OnAudio onAudio) {
  shared_->onAudio.store(std::make_shared<const OnAudio>(std::move(onAudio)));
}

std::shared_ptr<const OnAudio> GuestTap::onAudio() const { return shared_->onAudio.load(); }

}  // namespace mirelo
