#pragma once
// What the self-test checks: the helper's own engine types and functions, gathered in one
// type that the run is a template over. A test of the run swaps one member for a copy with one
// rule broken and expects the run to fail in the group that watches that rule.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/calls.h"
#include "helpers/mirelo/foreground.h"
#include "helpers/mirelo/guest_tap.h"
#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/selftest/control_fixture.h"
#include "helpers/mirelo/selftest/output_fixture.h"
#include "helpers/mirelo/targets.h"
#include "helpers/mirelo/values.h"

namespace mirelo::selftest {

// Wall-clock time for the one thing here that reads a clock itself: the output's IO callback.
class WallClock final : public Clock {
 public:
  double epochMS() const override;
  double uptime() const override;
  // The self-test never pauses: a retry's wait passes at once.
  void sleep(double) override {}
};

struct Engine {
  using Mixer = FloorMixer;
  using Fixture = OutputFixture;

  static double epochMS();

  static RoomResult<AudioFormat> blackHoleOutputFormat(const StreamDescription& description) {
    return mirelo::blackHoleOutputFormat(description);
  }
  static RoomResult<std::unique_ptr<BlackHoleOutput>> openOutput(DeviceID device, const RoomDefaultDevices& defaults,
                                                                 std::shared_ptr<FloorMixer> mixer,
                                                                 std::shared_ptr<BlackHoleDeviceIO> hardware) {
    return BlackHoleOutput::open(device, defaults, std::move(mixer), std::move(hardware), std::make_shared<WallClock>());
  }
  static RoomResult<AudioFormat> monoClientFormat(const AudioFormat& input, const AudioFormat& output) {
    return mirelo::monoClientFormat(input, output);
  }
  static RoomResult<bool> startWithVoiceProcessingFallback(const std::function<RoomResult<>(bool)>& start,
                                                           const std::function<void()>& stop) {
    return mirelo::startWithVoiceProcessingFallback(start, stop);
  }

  static bool matchesGuest(std::string_view seat, std::string_view url) { return mirelo::matchesGuest(seat, url); }
  static std::span<const std::string_view> appBundles(std::string_view seat) {
    return valuesOf(mirelo::appBundles, seat);
  }
  static RoomResult<GuestTapPlan> guestTapPlan(std::string_view seat, bool running,
                                               const std::optional<std::string>& bundle,
                                               std::span<const ProcessID> processes,
                                               std::span<const std::string> processBundles, bool bundleIDsSupported) {
    return mirelo::guestTapPlan(seat, running, bundle, processes, processBundles, bundleIDsSupported);
  }
  static std::string guestProcessNotReady(std::string_view seat) { return mirelo::guestProcessNotReady(seat); }
  static LateTapAction lateTapAction(std::span<const ProcessID> current, std::span<const ProcessID> attached) {
    return mirelo::lateTapAction(current, attached);
  }
  static void receiveGuestTap(std::span<const AudioBuffer> input, std::string_view seat, double rate,
                              FloorMixer& mixer, const OnAudio* onAudio, double now) {
    mirelo::receiveGuestTap(input, seat, rate, mixer, onAudio, now);
  }

  // The chair's recording, read as "play" reads it; only rates a device can run at, since the
  // gate's check renders a number of blocks per chunk that grows as the rate falls.
  static RoomResult<Recording> readRecording(const std::string& path);

  // The tasks at once, each on a thread of its own; returns when all have ended.
  static void concurrently(std::vector<std::function<void()>> tasks);

  // ---- The guest-call automation: its walk, vocabulary, menus and window rules ----

  using ControlFixture = selftest::ControlFixture;
  static constexpr int conversationDepthLimit = mirelo::conversationDepthLimit;

  template <class El, class... Accessors>
  static std::vector<El> walkConversationControls(const El& element, int depth, int limit, Accessors&&... accessors) {
    return mirelo::walkConversationControls(element, depth, limit, std::forward<Accessors>(accessors)...);
  }
  static bool isCallSearchContainer(std::string_view role, std::string_view subrole, std::string_view label,
                                    bool modal) {
    return mirelo::isCallSearchContainer(role, subrole, label, modal);
  }
  static bool isConversationWindow(std::string_view role, std::string_view subrole, std::string_view title, bool modal,
                                   bool hasSheet) {
    return mirelo::isConversationWindow(role, subrole, title, modal, hasSheet);
  }
  static std::string normalizedControlLabel(std::string_view name) { return mirelo::normalizedControlLabel(name); }
  static CallControls callControls(std::string_view seat, std::span<const ButtonCandidate> candidates) {
    return CallControls(seat, candidates);
  }
  template <class El, class... Accessors>
  static std::vector<std::pair<El, El>> dotMenuItems(const El& root, Accessors&&... accessors) {
    return mirelo::dotMenuItems(root, std::forward<Accessors>(accessors)...);
  }
  template <class El, class... Accessors>
  static std::optional<El> newChatMenuItem(const El& bar, Accessors&&... accessors) {
    return mirelo::newChatMenuItem(bar, std::forward<Accessors>(accessors)...);
  }

  // ---- Its foreground rules, hits, clicks and start sequence, with the platform passed in ----

  template <class... Steps>
  static bool retryForeground(int attempts, Steps&&... steps) {
    return mirelo::retryForeground(attempts, std::forward<Steps>(steps)...);
  }
  template <class... Steps>
  static std::pair<int, bool> requestStableForeground(Steps&&... steps) {
    return mirelo::requestStableForeground(std::forward<Steps>(steps)...);
  }
  template <class El, class... Rest>
  static bool ownsHit(const El& element, const std::optional<El>& hit, std::int32_t pid, std::int32_t hitPID,
                      Rest&&... rest) {
    return mirelo::ownsHit(element, hit, pid, hitPID, std::forward<Rest>(rest)...);
  }
  static std::optional<Point> callClickCenter(const Frame& frame, const Frame& window) {
    return mirelo::callClickCenter(frame, window);
  }
  template <class MaySend, class Post>
  static bool sendCallClick(const Frame& frame, const Frame& window, MaySend&& maySend, Post&& post) {
    return mirelo::sendCallClick(frame, window, std::forward<MaySend>(maySend), std::forward<Post>(post));
  }
  template <class... Steps>
  static auto startWindow(std::string_view seat, Steps&&... steps) {
    return mirelo::startWindow(seat, std::forward<Steps>(steps)...);
  }

  // ---- Its call decisions: confirmation, hang-up, the end of a session, readiness ----

  // The owned hang-up as the room runs it: its failure sentence goes to the call log.
  template <class Dispatch, class ConfirmIdle>
  static RoomResult<> endVoice(std::string_view seat, Dispatch&& dispatch, ConfirmIdle&& confirmIdle, CallLog& log) {
    auto ended = mirelo::endVoice(seat, std::forward<Dispatch>(dispatch), std::forward<ConfirmIdle>(confirmIdle));
    if (!ended) log.write(logText(ended.error()));
    return ended;
  }
  static CallStep step(CallConfirmation& confirmation, std::string_view seat, VoiceChrome chrome,
                       GuestInputState input, double now) {
    return confirmation.step(seat, chrome, input, now);
  }
  static void record(CallConfirmation& confirmation, CallAttempt attempt, bool performed, double now) {
    confirmation.record(attempt, performed, now);
  }
  static std::string failure(const CallConfirmation& confirmation, VoiceChrome chrome, GuestInputState input) {
    return confirmation.failure(chrome, input);
  }
  static bool sessionEnded(std::optional<VoiceChrome> chrome, GuestInputState input, bool verifiedBefore,
                           bool windowGone, int& missingScans) {
    return mirelo::sessionEnded(chrome, input, verifiedBefore, windowGone, missingScans);
  }
  static GuestJoinDecision guestJoinDecision(GuestInputState input, bool voiceConfirmed, int pollsRemaining) {
    return mirelo::guestJoinDecision(input, voiceConfirmed, pollsRemaining);
  }
  static GuestInputState guestInputState(std::span<const DeviceID> inputs, std::optional<DeviceID> blackHole) {
    return mirelo::guestInputState(inputs, blackHole);
  }
  static core::Json guestDiscovery(bool installed, bool running, bool accessibility, bool loaded, bool restart,
                                   bool supported, bool identified, bool inputReady, bool joined,
                                   std::string callLabel) {
    return mirelo::guestDiscovery(installed, running, accessibility, loaded, restart, supported, identified,
                                  inputReady, joined, std::move(callLabel));
  }
};

}  // namespace mirelo::selftest
