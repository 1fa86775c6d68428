// The run catches what it is there to catch: the engine with one rule broken, or a fixture
// that lies, ends the run with status 1 and the failure line of the group that watches that
// rule. Each row is the real type wrapped with one change.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "helpers/mirelo/selftest/engine.h"
#include "helpers/mirelo/selftest/run.h"
#include "helpers/mirelo/sim/sim.h"
#include "tests/support/env.h"

namespace mirelo::selftest {
namespace {

// The mixer's own rules, one broken in each.

// Promotes the pending seat a millisecond early.
class EarlyPromotion : public FloorMixer {
 public:
  // floor/4 ticks 449 ms after the request and expects nobody on the floor; the real mixer is told
  // 450 here and has already promoted the seat.
  void tick(double now) { FloorMixer::tick(now + 1); }
};

// The guests hear digital silence.
class SilentFeed : public FloorMixer {
 public:
  void renderBlackHole(std::span<AudioBuffer> buffers, double) {
    // A sample is a four-byte float, so bytes / 4 counts a buffer's samples across its channels.
    // Every buffer is written, so interleaved and planar blocks both come out as exact zeros.
    for (auto& b : buffers) std::fill_n(static_cast<float*>(b.data), b.bytes / 4, 0.0f);
  }
};

// Leaves the device's buffers as they were.
class UnwrittenFeed : public FloorMixer {
 public:
  // A caller that filled the buffers beforehand reads its own filling back, which sets this apart
  // from a feed that writes silence.
  void renderBlackHole(std::span<AudioBuffer>, double) {}
};

// Forgets which guests listen through BlackHole.
class SelfEcho : public FloorMixer {
 public:
  // Both ways through the mixer are wrapped, taking a block in and rendering the feed, so the
  // listeners are out of sight at whichever of the two the rule is applied.
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    return withoutListeners([&] { return FloorMixer::receive(samples, seat, rate, now); });
  }
  void renderBlackHole(std::span<AudioBuffer> buffers, double now) {
    withoutListeners([&] {
      FloorMixer::renderBlackHole(buffers, now);
      return true;
    });
  }

 private:
  // Takes the listener set out, runs f and puts the set back, so a look at the fields between
  // calls still finds the listeners. f has to return a bool, which is why the render lambda ends
  // in true.
  template <class F>
  bool withoutListeners(F f) {
    const auto kept = withFields([](auto& fields) { return std::exchange(fields.blackHoleListeners, {}); });
    const bool result = f();
    withFields([&](auto& fields) { fields.blackHoleListeners = kept; });
    return result;
  }
};

// Feeds the guests while muted.
class FeedIgnoresMute : public FloorMixer {
 public:
  // The flag is lowered for this one render and then put back as it was, so the mixer still
  // reports itself muted afterwards. An unmuted mixer behaves as usual.
  void renderBlackHole(std::span<AudioBuffer> buffers, double now) {
    const bool muted = withFields([](auto& f) { return std::exchange(f.muted, false); });
    FloorMixer::renderBlackHole(buffers, now);
    withFields([&](auto& f) { f.muted = muted; });
  }
};

// Brings every block to the mixer's rate on its own before anything hears it.
class BlockwiseResampler : public FloorMixer {
 public:
  // Carries nothing from one block to the next: each conversion starts again at its first sample
  // and drops the fraction of a sample left at its end.
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    const double target = sampleRate();
    // An empty block must leave here, because samples.size() - 1 below would wrap round to a huge
    // index.
    if (rate == target || samples.empty()) return FloorMixer::receive(samples, seat, rate, now);
    // The length is cut to a whole number: 512 samples from 44,100 to 48,000 Hz make 557.28, so
    // 557 are kept and the rest is lost with every block.
    std::vector<float> converted(static_cast<std::size_t>(target * static_cast<double>(samples.size()) / rate));
    // Repeats the nearest earlier input sample without interpolating; output 556 of that block
    // reads input 510. The min keeps rounding from reading past the end.
    for (std::size_t i = 0; i < converted.size(); ++i)
      converted[i] = samples[std::min(samples.size() - 1, static_cast<std::size_t>(static_cast<double>(i) * rate / target))];
    return FloorMixer::receive(converted, seat, target, now);
  }
};

// Writes planar (one buffer a channel) device blocks without their dither.
class PlanarWithoutDither : public FloorMixer {
 public:
  void renderBlackHole(std::span<AudioBuffer> buffers, double now) {
    FloorMixer::renderBlackHole(buffers, now);
    // A single buffer is interleaved or mono and keeps its dither, so a check that looks at that
    // layout alone would not notice this change.
    if (buffers.size() < 2) return;
    // Rounds to whole hundredths, which wipes out small variations: 0.5003 becomes 50.03, then 50,
    // then 0.5. A level that is itself a whole hundredth comes through unchanged.
    for (auto& b : buffers)
      for (float& x : std::span(static_cast<float*>(b.data), b.bytes / 4)) x = std::round(x * 100) / 100;
  }
};

// Keeps every seat's queued audio through a hand-over.
class StaleHandOver : public FloorMixer {
 public:
  // Empties the rings before the real hand-over and refills them in the same order after it, so
  // whatever that hand-over clears is back. In floor/6 the chair's unplayed 0.55 samples are then
  // still waiting when its second turn opens.
  void setFloor(std::string_view seat, double now) {
    std::array<std::vector<float>, kSeatCount> kept;
    withFields([&](auto& f) {
      for (std::size_t i = 0; i < kSeatCount; ++i)
        while (f.rings[i].count() > 0) kept[i].push_back(f.rings[i].next());
    });
    FloorMixer::setFloor(seat, now);
    withFields([&](auto& f) {
      for (std::size_t i = 0; i < kSeatCount; ++i) f.rings[i].append(kept[i]);
    });
  }
};

// Takes its time over every microphone block.
class SlowBarge : public FloorMixer {
 public:
  bool mic(std::span<const float> samples, double now) {
    // The sleep alone is longer than the 300 ms that floor/7 allows for the microphone block and
    // the render together.
    std::this_thread::sleep_for(std::chrono::milliseconds(320));
    return FloorMixer::mic(samples, now);
  }
};

// Takes audio only from the thread that made it.
class OneThreadOnly : public FloorMixer {
 public:
  // floor/8 feeds the mixer from the tasks given to E::concurrently. Blocks from another thread
  // are turned away here as if refused, so the chair's 0.25 is missing from the render that
  // follows.
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    if (std::this_thread::get_id() != owner_) return false;
    return FloorMixer::receive(samples, seat, rate, now);
  }

 private:
  // Set while the mixer is being built, so the owner is the thread that constructs the checks.
  std::thread::id owner_ = std::this_thread::get_id();
};

// Queues nothing for the speakers that came at another rate.
class NoLocalResampling : public FloorMixer {
 public:
  // Lets the real mixer take the block and return its answer, then empties that seat's ring,
  // including anything queued before. The seat must be a known one, since the index is used
  // without a test. The other floor groups feed at 48,000 Hz; floor/9 brings a recording at
  // 22,050, and nothing of it is left to hear.
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    const bool taken = FloorMixer::receive(samples, seat, rate, now);
    if (rate != sampleRate()) withFields([&](auto& f) { f.rings[*seatIndex(seat)].clear(); });
    return taken;
  }
};

// The checks build their mixer as E::Mixer, so naming M here puts the wrapper's methods in the
// path of the calls they make on it. The engine's static functions stay as they are.
template <class M>
struct WithMixer : Engine {
  using Mixer = M;
};

// The engine's functions and the fixture, one broken in each.

struct MonoOutputAccepted : Engine {
  static RoomResult<AudioFormat> blackHoleOutputFormat(StreamDescription d) {
    // The frame size has to agree with the claimed two channels, or the description would be
    // refused for that instead: two four-byte floats make 8 bytes interleaved, while a planar
    // frame holds one channel, 4 bytes.
    const bool interleaved = (d.formatFlags & kFormatFlagIsNonInterleaved) == 0;
    d.channelsPerFrame = 2;
    d.bytesPerFrame = interleaved ? 8 : 4;
    return Engine::blackHoleOutputFormat(d);
  }
};

struct FallbackWithoutStop : Engine {
  // Goes from a failed first start straight to the second, with no stop() between them; stop()
  // runs only when both have failed. The value returned tells whether the second start, without
  // voice processing, was the one that worked.
  static RoomResult<bool> startWithVoiceProcessingFallback(const std::function<RoomResult<>(bool)>& start,
                                                           const std::function<void()>& stop) {
    if (start(true)) return false;
    if (start(false)) return true;
    stop();
    return roomFailure(graphStartFailure);
  }
};

// Keeps the real fixture's constructors, so it is built the same way, but its render does nothing
// and no callback is driven through it.
class DeafFixture : public OutputFixture {
 public:
  using OutputFixture::OutputFixture;
  void render(PCMBuffer&) {}
};
// Here the engine's own functions stay whole and the fixture is the part that lies.
struct SkippedCallback : Engine {
  using Fixture = DeafFixture;
};

struct DefaultOutputAllowed : Engine {
  static RoomResult<std::unique_ptr<BlackHoleOutput>> openOutput(DeviceID device, RoomDefaultDevices defaults,
                                                                 std::shared_ptr<FloorMixer> mixer,
                                                                 std::shared_ptr<BlackHoleDeviceIO> hardware) {
    // The real function then compares the device with 999 and not with the system's default
    // output, so a device that is the default gets through unless 999 happens to be its own
    // number.
    defaults.output = 999;
    return Engine::openOutput(device, defaults, std::move(mixer), std::move(hardware));
  }
};

// Differs from the real function only when input and output run at different rates, so a check
// with equal rates cannot see it. A failure of the real function is passed on by TRY.
struct OutputRateForClient : Engine {
  static RoomResult<AudioFormat> monoClientFormat(const AudioFormat& input, const AudioFormat& output) {
    AudioFormat client = TRY(Engine::monoClientFormat(input, output));
    client.sampleRate = output.sampleRate;
    return client;
  }
};

// Looks at the ending alone, so Codex.desktop passes for dot, which floor/1 forbids.
struct AnyDesktopEntry : Engine {
  static bool matchesGuest(std::string_view seat, std::string_view url) {
    return isGuestSeat(seat) && url.ends_with(".desktop");
  }
};

struct EmptyBundleKept : Engine {
  static RoomResult<GuestTapPlan> guestTapPlan(std::string_view seat, bool running,
                                               const std::optional<std::string>& bundle,
                                               std::span<const ProcessID> processes,
                                               std::span<const std::string> processBundles, bool supported) {
    GuestTapPlan plan = TRY(Engine::guestTapPlan(seat, running, bundle, processes, processBundles, supported));
    // Needs both bundle support and a process without an identifier. The list in floor/2 ends in
    // such an empty string, and the plan then starts with "" ahead of the two expected
    // identifiers.
    if (supported && std::find(processBundles.begin(), processBundles.end(), "") != processBundles.end())
      plan.bundleIDs.insert(plan.bundleIDs.begin(), "");
    return plan;
  }
};

// One shared process is enough here: with 7 and 8 running and only 7 attached, floor/3 expects a
// re-arm and gets attached. Lists with nothing in common still go to the real function.
struct AnyOverlapAttached : Engine {
  static LateTapAction lateTapAction(std::span<const ProcessID> current, std::span<const ProcessID> attached) {
    for (const ProcessID p : current)
      if (std::find(attached.begin(), attached.end(), p) != attached.end()) return LateTapAction::attached;
    return Engine::lateTapAction(current, attached);
  }
};

struct RefusedTapHeard : Engine {
  // The real function runs with no listener, so the mixer is fed as usual, and the audio is then
  // reported whatever the mixer made of it. input must hold an interleaved buffer and onAudio must
  // not be null, as both are used without a test.
  static void receiveGuestTap(std::span<const AudioBuffer> input, std::string_view seat, double rate,
                              FloorMixer& mixer, const OnAudio* onAudio, double now) {
    Engine::receiveGuestTap(input, seat, rate, mixer, nullptr, now);
    const auto* samples = static_cast<const float*>(input[0].data);
    // Bytes divided by four and by the channel count give the frames, and the first channel of
    // each is kept. floor/5 fills both channels alike, so the samples are right and only the extra
    // report gives this away.
    std::vector<float> mono(input[0].bytes / 4 / input[0].channels);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = samples[i * input[0].channels];
    (*onAudio)(AudioBlock{std::move(mono), rate});
  }
};

// The call automation's rules, one broken in each.

template <int Limit>
struct DepthLimit : Engine {
  // The limit is exclusive: 36 hides a button at depth 36 and fails in controls/1, while 37 still
  // reaches it.
  static constexpr int conversationDepthLimit = Limit;
};

// Walks into links.
struct LinksEntered : Engine {
  template <class El, class Role, class... Accessors>
  static std::vector<El> walkConversationControls(const El& element, int depth, int limit, Role&& role,
                                                  Accessors&&... accessors) {
    // The walk asks this function for roles and is told that a link is a group, so it goes on into
    // the link's children. Other roles pass through unchanged.
    auto linkAsGroup = [&](const El& e) {
      const std::string r = role(e);
      return r == "AXLink" ? std::string("AXGroup") : r;
    };
    return Engine::walkConversationControls(element, depth, limit, linkAsGroup, std::forward<Accessors>(accessors)...);
  }
};

// Searches what a "call ended" notice names.
struct CallEndedSearched : Engine {
  static bool isCallSearchContainer(std::string_view role, std::string_view subrole, std::string_view label,
                                    bool modal) {
    // An empty label leaves the real rule nothing to recognise the notice by; role, subrole and
    // modal state still count.
    return Engine::isCallSearchContainer(role, subrole, label.starts_with("call ended") ? "" : label, modal);
  }
};

// Takes a button named like the menu-bar extra's item for that item.
struct MenuLabelOnButtons : Engine {
  static CallControls callControls(std::string_view seat, std::span<const ButtonCandidate> candidates) {
    std::vector<ButtonCandidate> list(candidates.begin(), candidates.end());
    // Changes the role in a copy and keeps the order, so an index in the result still fits the
    // caller's list.
    for (auto& c : list)
      if (c.role == "AXButton" && c.label == "new voice chat") c.role = "AXMenuItem";
    return Engine::callControls(seat, list);
  }
};

// Looks inside sidebars.
struct SidebarSearched : Engine {
  // The real sidebar test is dropped and noSidebar takes its place. The label-drift window has a
  // second "talk with claude" under a navigation landmark, so the search finds two buttons where
  // that test wants one.
  template <class El, class Role, class Allowed, class Sidebar, class Children>
  static std::vector<El> walkConversationControls(const El& element, int depth, int limit, Role&& role,
                                                  Allowed&& allowed, Sidebar&&, Children&& children) {
    return Engine::walkConversationControls(element, depth, limit, role, allowed, noSidebar, children);
  }
};

// Presses File > New Chat while it is disabled.
struct DisabledNewChat : Engine {
  template <class El, class Role, class Title, class Enabled, class Children>
  static std::optional<El> newChatMenuItem(const El& bar, Role&& role, Title&& title, Enabled&&, Children&& children) {
    // The caller's enabled test is ignored and each item counts as enabled; role and title still
    // have to match.
    return Engine::newChatMenuItem(bar, role, title, [](const El&) { return true; }, children);
  }
};

// Keeps the case of names.
struct NoLowerCasing : Engine {
  // Keeps only the whitespace part of the rule: reading word by word trims the ends and joins the
  // words with single spaces, so "  Start new\nvoice   chat " becomes "Start new voice chat".
  static std::string normalizedControlLabel(std::string_view name) {
    std::string out;
    std::istringstream words{std::string(name)};
    for (std::string word; words >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
  }
};

// Compares labels whatever their case.
struct CaseBlindLabels : Engine {
  static CallControls callControls(std::string_view seat, std::span<const ButtonCandidate> candidates) {
    std::vector<ButtonCandidate> list(candidates.begin(), candidates.end());
    // Labels reach the classifier in lower case, so one with capitals now matches a lower-case
    // name it should have missed.
    for (auto& c : list) c.label = core::to_lower(c.label);
    return Engine::callControls(seat, list);
  }
};

// Takes a window that shows a sheet for a conversation.
struct SheetsIgnored : Engine {
  // The last argument is the sheet flag; it is dropped and the real rule is told there is none.
  static bool isConversationWindow(std::string_view role, std::string_view subrole, std::string_view title, bool modal,
                                   bool) {
    return Engine::isConversationWindow(role, subrole, title, modal, false);
  }
};

// The call code's rules and decisions, one broken in each.

// Owns a hit whatever process it belongs to.
struct HitsOfAnyProcess : Engine {
  template <class El, class... Rest>
  static bool ownsHit(const El& element, const std::optional<El>& hit, std::int32_t pid, std::int32_t,
                      Rest&&... rest) {
    // pid is passed twice, once in place of the process the hit belongs to, so the two agree. The
    // tests that use the remaining arguments still apply.
    return Engine::ownsHit(element, hit, pid, pid, std::forward<Rest>(rest)...);
  }
};

// Resolves the target before the app is brought forward.
struct ResolvesBeforeActivating : Engine {
  template <class Expose, class Activate, class Resolve, class Dispatch>
  static auto startWindow(std::string_view seat, Expose&& expose, Activate&& activate, Resolve&& resolve,
                          Dispatch&& dispatch) {
    // Filled by the activate step below and read by the resolve step, so the engine must call them
    // in that order, as an empty optional may not be read. The engine still sees its usual
    // sequence; only the moment of resolving has moved.
    std::optional<std::invoke_result_t<Resolve&>> early;
    return Engine::startWindow(
        seat, expose,
        [&]() -> RoomResult<> {
          early.emplace(resolve());
          return activate();
        },
        [&] { return std::move(*early); }, dispatch);
  }
  // Declaring startWindow in this struct hides the engine's, so the form without an expose step is
  // given again, with one that does nothing and succeeds.
  template <class Activate, class Resolve, class Dispatch>
  static auto startWindow(std::string_view seat, Activate&& activate, Resolve&& resolve, Dispatch&& dispatch) {
    return startWindow(seat, [] { return RoomResult<>{}; }, activate, resolve, dispatch);
  }
};

// Hangs up ChatGPT with the press action.
struct DotHangUpPressed : Engine {
  template <class Dispatch, class ConfirmIdle>
  static RoomResult<> endVoice(std::string_view seat, Dispatch&& dispatch, ConfirmIdle&& confirmIdle, CallLog& log) {
    // Any seat but "dot" goes through unchanged. For dot the real function gets a name that is not
    // dot's and takes the way meant for the others.
    return Engine::endVoice(seat == "dot" ? "other" : seat, dispatch, confirmIdle, log);
  }
};

// Takes four frontmost answers in a row for a stable foreground.
struct FourFrontmostEnough : Engine {
  template <class SetFrontmost, class IsFrontmost, class Pause>
  static std::pair<int, bool> requestStableForeground(SetFrontmost&& setFrontmost, IsFrontmost&& isFrontmost,
                                                      Pause&& pause) {
    // A refused request ends at once with its code, before a single poll.
    if (const int code = setFrontmost(); code != kAXSuccess) return {code, false};
    int inRow = 0;
    for (int poll = 0; poll < kForegroundPolls; ++poll) {
      if (poll > 0) pause();
      // One miss starts the count again: after yes, yes, no, four more yes answers are needed, so
      // the seventh poll is the first that can succeed. Running out of polls gives the success
      // code with false.
      inRow = isFrontmost() ? inRow + 1 : 0;
      if (inRow == 4) return {kAXSuccess, true};
    }
    return {kAXSuccess, false};
  }
};

// Gives up a hang-up after its first press.
struct OnePressHangUp : Engine {
  template <class Dispatch, class ConfirmIdle>
  static RoomResult<> endVoice(std::string_view seat, Dispatch&& dispatch, ConfirmIdle&& confirmIdle, CallLog& log) {
    // A failed dispatch is returned as it is. After a press that went out, idle is asked for once,
    // and a no is both logged and returned as unconfirmed, with no further press.
    if (auto sent = dispatch(seatMethod(seat)); !sent) return sent;
    if (confirmIdle()) return {};
    log.write(kHangUpUnconfirmed);
    return roomFailure(kHangUpUnconfirmed);
  }
};

// Clicks the frame's origin.
struct ClickAtOrigin : Engine {
  static std::optional<Point> callClickCenter(const Frame& frame, const Frame& window) {
    // Frames the real rule turns down are still turned down. For the rest the result is the
    // corner: a frame at (100, 50) gives (100, 50) whatever its size.
    if (!Engine::callClickCenter(frame, window)) return std::nullopt;
    return Point{frame.x, frame.y};
  }
};

// Posts the click however the permission answers.
struct PostsWhenRefused : Engine {
  template <class MaySend, class Post>
  static bool sendCallClick(const Frame& frame, const Frame& window, MaySend&& maySend, Post&& post) {
    // The permission is asked only after the click has been posted, and the result still follows
    // its answer. A refusal therefore returns false as it should, and only a look at what was
    // posted shows the difference.
    const bool sent = Engine::sendCallClick(frame, window, [] { return true; }, post);
    return sent && maySend();
  }
};

// Still waits at the very end of an attempt's window.
struct DeadlineInclusive : Engine {
  static CallStep step(CallConfirmation& c, std::string_view seat, VoiceChrome chrome, GuestInputState input,
                       double now) {
    // Only the exact moment of the deadline changes: it is handed on as the largest double below
    // it, which is still inside the window. Later times expire as usual.
    return Engine::step(c, seat, chrome, input, now == c.deadline ? std::nextafter(now, 0.0) : now);
  }
};

// Keeps the live clock running through a sighting without live controls.
struct LiveClockKept : Engine {
  static CallStep step(CallConfirmation& c, std::string_view seat, VoiceChrome chrome, GuestInputState input,
                       double now) {
    // The clock is saved before the real step and put back after a sighting that is not live. With
    // live at 0, missing at 500 and live again at 1000, the run of live controls still counts from
    // 0 and not from 1000.
    const std::optional<double> since = c.liveSince;
    const CallStep next = Engine::step(c, seat, chrome, input, now);
    if (chrome != VoiceChrome::live) c.liveSince = since;
    return next;
  }
};

// Joins on live controls alone where verified input is required.
struct UnverifiedAccepted : Engine {
  static CallStep step(CallConfirmation& c, std::string_view seat, VoiceChrome chrome, GuestInputState input,
                       double now) {
    // The requirement is lifted for this one step and put back, so the confirmation looks
    // unchanged to a caller that inspects it.
    const bool required = std::exchange(c.requiresVerifiedInput, false);
    const CallStep next = Engine::step(c, seat, chrome, input, now);
    c.requiresVerifiedInput = required;
    return next;
  }
};

// Ends a session at its first missing scan.
struct EndsAtFirstMissingScan : Engine {
  static bool sessionEnded(std::optional<VoiceChrome> chrome, GuestInputState input, bool verifiedBefore,
                           bool windowGone, int& missingScans) {
    // The real function must stand on the left: it updates missingScans through the reference, and
    // the comparison then reads the new count.
    return Engine::sessionEnded(chrome, input, verifiedBefore, windowGone, missingScans) || missingScans > 0;
  }
};

// Keeps polling an unobservable call that its last poll confirmed.
struct LastPollWaits : Engine {
  static GuestJoinDecision guestJoinDecision(GuestInputState input, bool voiceConfirmed, int pollsRemaining) {
    // Only the case with no polls left is changed; while polls remain the real decision stands.
    if (input == GuestInputState::unobservable && voiceConfirmed && pollsRemaining == 0) return GuestJoinDecision::wait;
    return Engine::guestJoinDecision(input, voiceConfirmed, pollsRemaining);
  }
};

// Takes an app with no input device for one recording from BlackHole.
struct NoInputVerified : Engine {
  static GuestInputState guestInputState(std::span<const DeviceID> inputs, std::optional<DeviceID> blackHole) {
    // Without a BlackHole device an empty list still goes to the real function, so the change
    // needs both conditions.
    if (inputs.empty() && blackHole) return GuestInputState::verified;
    return Engine::guestInputState(inputs, blackHole);
  }
};

// Reports a seat ready whose call control is not identified.
struct UnidentifiedReady : Engine {
  static core::Json guestDiscovery(bool installed, bool running, bool accessibility, bool loaded, bool restart,
                                   bool supported, bool, bool inputReady, bool joined, std::string callLabel) {
    // The seventh argument, whether the control was identified, becomes true, while the call label
    // is passed on as it came.
    return Engine::guestDiscovery(installed, running, accessibility, loaded, restart, supported, true, inputReady,
                                  joined, std::move(callLabel));
  }
};

// Reports readiness as text.
struct ReadyAsText : Engine {
  template <class... Args>
  static core::Json guestDiscovery(Args&&... args) {
    core::Json entry = Engine::guestDiscovery(std::forward<Args>(args)...);
    // The value is still right but its JSON type is not: "false" is a string, so a check for a
    // boolean fails whichever way readiness went.
    entry["ready"] = entry["ready"].get<bool>() ? "true" : "false";
    return entry;
  }
};

// What a row puts in the chair's recording. With none, no file is made and floor/9 does not run.
enum class Recorded { none, tone, silence };

struct Row {
  // Also becomes the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // A plain function pointer, so that the instantiations of runWith, each for its own engine type,
  // fit one table.
  void (*run)(const std::optional<std::string>& recording);
  const char* group;  // the group whose failure line must end the run; kLabelDrift for that test's own
  Recorded recording = Recorded::none;
};

constexpr const char* kLabelDrift = "label drift";

// GoogleTest finds this through Row's namespace and prints the name in place of the struct's
// bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A failing check ends the process from inside runChecks, so a return from here means that the
// checks passed.
template <class E>
void runWith(const std::optional<std::string>& recording) {
  Run run;
  runChecks<E>(run, recording);
}

// The run stops at its first failure, so a row also shows that the groups before its own accept
// the change. Reordering the checks can therefore move a row to another group.
const Row kRows[] = {
    {"MonoOutputAccepted", runWith<MonoOutputAccepted>, "engine/1"},
    {"SilentFeed", runWith<WithMixer<SilentFeed>>, "engine/2"},
    {"UnwrittenFeed", runWith<WithMixer<UnwrittenFeed>>, "engine/2"},
    {"SelfEcho", runWith<WithMixer<SelfEcho>>, "engine/3"},
    {"FeedIgnoresMute", runWith<WithMixer<FeedIgnoresMute>>, "engine/4"},
    {"BlockwiseResampler", runWith<WithMixer<BlockwiseResampler>>, "engine/5"},
    {"PlanarWithoutDither", runWith<WithMixer<PlanarWithoutDither>>, "engine/6"},
    {"FallbackWithoutStop", runWith<FallbackWithoutStop>, "engine/7"},
    {"SkippedCallback", runWith<SkippedCallback>, "engine/8"},
    {"DefaultOutputAllowed", runWith<DefaultOutputAllowed>, "engine/9"},
    {"OutputRateForClient", runWith<OutputRateForClient>, "engine/10"},
    {"AnyDesktopEntry", runWith<AnyDesktopEntry>, "floor/1"},
    {"EmptyBundleKept", runWith<EmptyBundleKept>, "floor/2"},
    {"AnyOverlapAttached", runWith<AnyOverlapAttached>, "floor/3"},
    {"EarlyPromotion", runWith<WithMixer<EarlyPromotion>>, "floor/4"},
    {"RefusedTapHeard", runWith<RefusedTapHeard>, "floor/5"},
    {"StaleHandOver", runWith<WithMixer<StaleHandOver>>, "floor/6"},
    {"SlowBarge", runWith<WithMixer<SlowBarge>>, "floor/7"},
    {"OneThreadOnly", runWith<WithMixer<OneThreadOnly>>, "floor/8"},
    {"NoLocalResampling", runWith<WithMixer<NoLocalResampling>>, "floor/9", Recorded::tone},
    {"SilentRecording", runWith<Engine>, "floor/9", Recorded::silence},
    {"DepthLimit36", runWith<DepthLimit<36>>, "controls/1"},
    {"LinksEntered", runWith<LinksEntered>, "controls/2"},
    {"CallEndedSearched", runWith<CallEndedSearched>, "controls/3"},
    {"MenuLabelOnButtons", runWith<MenuLabelOnButtons>, "controls/4"},
    {"SidebarSearched", runWith<SidebarSearched>, kLabelDrift},
    {"DisabledNewChat", runWith<DisabledNewChat>, "controls/6"},
    // Caught by the New Chat titles, which come before the start controls' normalised name.
    {"NoLowerCasing", runWith<NoLowerCasing>, "controls/6"},
    {"CaseBlindLabels", runWith<CaseBlindLabels>, "controls/7"},
    {"SheetsIgnored", runWith<SheetsIgnored>, "windows/1"},
    {"HitsOfAnyProcess", runWith<HitsOfAnyProcess>, "calls/1"},
    {"ResolvesBeforeActivating", runWith<ResolvesBeforeActivating>, "calls/2"},
    {"DotHangUpPressed", runWith<DotHangUpPressed>, "calls/2"},
    {"FourFrontmostEnough", runWith<FourFrontmostEnough>, "calls/3"},
    {"OnePressHangUp", runWith<OnePressHangUp>, "calls/4"},
    {"ClickAtOrigin", runWith<ClickAtOrigin>, "calls/5"},
    {"PostsWhenRefused", runWith<PostsWhenRefused>, "calls/5"},
    {"DeadlineInclusive", runWith<DeadlineInclusive>, "calls/6"},
    {"LiveClockKept", runWith<LiveClockKept>, "calls/7"},
    {"UnverifiedAccepted", runWith<UnverifiedAccepted>, "calls/7"},
    {"EndsAtFirstMissingScan", runWith<EndsAtFirstMissingScan>, "calls/8"},
    {"LastPollWaits", runWith<LastPollWaits>, "calls/9"},
    {"NoInputVerified", runWith<NoInputVerified>, "guests/1"},
    {"UnidentifiedReady", runWith<UnidentifiedReady>, "guests/2"},
    {"ReadyAsText", runWith<ReadyAsText>, "guests/2"},
};

class SelfTestMutantTest : public testsupport::IsolatedTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SelfTestMutantTest, EndsTheRunInItsGroup) {
  const Row& row = GetParam();
  std::optional<std::string> recording;
  if (row.recording != Recorded::none) {
    recording = (env.root() / "chair.wav").string();
    // One second at 22,050 Hz, below the 48,000 Hz the other floor groups feed at, so the blocks
    // have to be resampled. The samples start at zero, which is already the silent recording; the
    // tone is a sine of about 211 Hz at level 0.3.
    std::vector<float> samples(22'050);
    if (row.recording == Recorded::tone)
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.06f * static_cast<float>(i));
    sim::writeRecording(*recording, 22'050, 1, samples);
  }
  // The pattern must match the whole error output, so an extra line fails the test too. The line
  // number is left open, so moving a check does not break a row, and the closing bracket keeps
  // engine/1 from matching engine/10.
  const std::string line = row.group == std::string_view(kLabelDrift)
                               ? std::string("label drift self-test failed at line [0-9]+\n")
                               : "self-test failed at line [0-9]+ \\(" + std::string(row.group) + "\\)\n";
  // The run happens in a child process, as it ends by exiting. A run that returns has caught
  // nothing, and GoogleTest counts that as a failure.
  EXPECT_EXIT(row.run(recording), ::testing::ExitedWithCode(1), ::testing::MatchesRegex(line));
}

// The deepest start button sits at depth 36: any limit above that passes the whole run.
TEST(SelfTestDepthLimitTest, ThirtySevenLevelsAreEnough) {
  // An exit test needs its statement to exit, and a passing run returns, so _exit(0) turns success
  // into a status. It skips the exit handlers, and the empty pattern demands that nothing was
  // written to standard error.
  EXPECT_EXIT(
      {
        runWith<DepthLimit<37>>(std::nullopt);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::MatchesRegex(""));
}

INSTANTIATE_TEST_SUITE_P(Rows, SelfTestMutantTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirelo::selftest
