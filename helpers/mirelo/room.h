#pragma once
// The room: the helper's one Mirelo object. request() answers one protocol line, health() is
// the status report that every reply and status event carries, publish() writes one status
// event, stop() takes a running room back to idle, and the discovery timer keeps the report
// fresh every 2 s, room or no room.
//
// Every member but the mixer and the control queue is read and written only on the control
// queue, so no lock guards them. Work handed to timers and to other threads holds the room
// weakly.
//
// The rows of the protocol live in a table in room.cpp; the room's audio (its graph and 40 ms
// tick, the BlackHole output, guest taps, chair playback and recognition) in audio.cpp; guest
// calls and their confirmation polls in join.cpp, hang-ups and the end of sessions in
// hangup.cpp, discovery and its fixes in discovery.cpp. The call automation (automation.h) is
// the room's one CallAutomation; its sleeps block the control queue, as a press must not be
// interleaved with other work on the same app.
//
// Audio callbacks hold the mixer and the room weakly and hand everything but the mixer to the
// control queue. Lock order: PulseAudio's mainloop lock, then the mixer's; the room never
// calls the platform while it holds the mixer's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "helpers/mirelo/automation.h"
#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/calls.h"
#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/guest_tap.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

inline constexpr const char* kUnknownCommand = "Unknown Vuzevezor Aruz audio command.";
inline constexpr const char* kCallBeforeFloor = "Call this seat before handing it the floor.";
inline constexpr const char* kInvalidPCM = "Invalid PCM audio block.";
inline constexpr const char* kSafeRouteUnavailable =
    "The safe app audio route is unavailable. Open the intended conversation and retry Call.";

inline constexpr const char* kAllowMicrophone = "Allow microphone access, then start the Vuzevezor Aruz again.";
inline constexpr const char* kSelectMicrophone =
    "Select your physical Mac microphone as the system input. Guest apps must select BlackHole 2ch individually.";
inline constexpr const char* kChooseSpeakers =
    "Choose your speakers or headphones as system output. BlackHole is reserved for guest app inputs.";
inline constexpr const char* kEchoUnavailable = "Microphone echo cancellation is unavailable. The local room is ready.";
inline constexpr const char* kTapNotArmed =
    "The private app audio gate could not be armed. Check audio capture permission, open the intended conversation, "
    "and retry Call.";
inline constexpr const char* kDeviceStopped =
    "The audio device stopped. Guest process taps remain muted. Check your device and restart the Vuzevezor Aruz.";
inline constexpr const char* kChairWithoutFloor = "The chair does not hold the audio floor.";
inline constexpr const char* kChairInterrupted = "The chair was interrupted.";

inline constexpr std::size_t kMaxPCMSamples = 9600;
inline constexpr double kScanThrottleMs = 1800;
inline constexpr std::chrono::seconds kDiscoveryPeriod{2};
inline constexpr std::chrono::milliseconds kTickPeriod{40};
inline constexpr std::chrono::milliseconds kReplyDelay{450};  // drains and the end of a play
inline constexpr std::uint32_t kMicTapFrames = 512;
inline constexpr double kChairSliceSeconds = 0.125;
inline constexpr double kClockStallSeconds = 2.0;
inline constexpr float kSttVoiceLevel = 0.012f;
inline constexpr double kSttStartWindowMs = 150;
inline constexpr double kSttSilenceMs = 1100;
inline constexpr std::size_t kMicPrerollBlocks = 60;

// Runs start(true); when that fails, stop() and start(false); when that fails too, stop() again
// and graphStartFailure. True when the second start was the one that worked.
RoomResult<bool> startWithVoiceProcessingFallback(const std::function<RoomResult<>(bool voiceProcessing)>& start,
                                                  const std::function<void()>& stop);

// One channel of 32-bit float at the input's rate; both formats need a finite rate above 0 and
// a channel.
RoomResult<AudioFormat> monoClientFormat(const AudioFormat& input, const AudioFormat& output);

class Mirelo : public std::enable_shared_from_this<Mirelo> {
 public:
  static std::shared_ptr<Mirelo> create(Platform platform, std::shared_ptr<ControlQueue> control,
                                        std::shared_ptr<LineOutput> output);
  Mirelo(const Mirelo&) = delete;
  Mirelo& operator=(const Mirelo&) = delete;

  // On the control queue, all of them.
  void request(const core::Json& request);
  core::Json health();
  void publish();
  void stop();
  // The end of the service: stop(), then every guest tap closed (they outlive a room, not the
  // helper).
  void shutdown();
  // The first scan, the observers of apps starting and ending, and the 2 s discovery timer.
  void observeDiscovery();
  // Unforced scans run at most once per 1,800 ms.
  void scan(bool force);
  // Ends the seat's call or session by pressing the app's own end control.
  RoomResult<> hangUp(const std::string& seat);
  // Hangs up every joined or calling seat: the seats whose hang-up failed, ascending.
  std::vector<std::string> hangUpAll();
  // The seats with a joined session, ascending.
  std::vector<std::string> joined() const;

  // The room's audio (audio.cpp).
  RoomResult<> start(const std::vector<std::string>& guests);
  RoomResult<> startAudioGraph(bool voiceProcessing);
  void tick();
  RoomResult<> play(const std::string& path, std::int64_t id);
  void cancelPlayback();
  void finishPlayback();
  void appendSTT(const AudioBlock& block, const std::string& seat);
  void finishSTT(bool publishLine);
  RoomResult<> openBlackHoleOutput(DeviceID device);
  void checkBlackHoleClock();
  void reconcileLateTap(const std::string& seat);
  void gateDepartedSeat(const std::string& seat);
  // A confirmed guest call: the seat joins `sessions` and hears the room through BlackHole.
  void admitGuest(const std::string& seat, JoinedGuest session);
  // The guest app's running instance, its bundle id and its audio processes.
  std::optional<RunningApp> runningGuest(const std::string& seat);
  std::optional<std::string> guestBundle(const std::string& seat);
  std::vector<ProcessID> appProcesses(const std::string& seat);
  // What the seat's app records from, as its audio processes report it.
  GuestInputState guestInputState(const std::string& seat);
  // The end rule on the live app, for a scan: true when the session has ended.
  bool ended(const std::string& seat, JoinedGuest& session, GuestInputState input);
  CallAutomation& automation() { return automation_; }

  FloorMixer& mixer() { return *mixer_; }
  ControlQueue& control() { return *control_; }
  double lastScan() const { return lastScan_; }
  const std::map<std::string, std::string>& seatErrors() const { return seatErrors_; }
  bool hasTap(const std::string& seat) const { return taps_.contains(seat); }

  void emit(const core::Json& line) { output_->emit(line); }
  void callLog(std::string_view line) { platform_.log->write(line); }
  double epochMS() const { return platform_.clock->epochMS(); }

 private:
  // A row's outcome: keys to add to the reply's status report, or none when the request is
  // parked and answered later.
  using Outcome = RoomResult<std::optional<core::Json>>;
  using Row = Outcome (Mirelo::*)(const core::Json& request, std::int64_t id);
  struct RowEntry {
    std::string_view action;
    Row row;
  };
  static const RowEntry kRows[];

  Mirelo(Platform platform, std::shared_ptr<ControlQueue> control, std::shared_ptr<LineOutput> output);

  Outcome dispatch(std::string_view action, const core::Json& request, std::int64_t id);
  Outcome startRow(const core::Json& request, std::int64_t id);
  Outcome floorRow(const core::Json& request, std::int64_t id);
  Outcome bargeRow(const core::Json& request, std::int64_t id);
  Outcome muteRow(const core::Json& request, std::int64_t id);
  Outcome pcmRow(const core::Json& request, std::int64_t id);
  Outcome drainRow(const core::Json& request, std::int64_t id);
  Outcome playRow(const core::Json& request, std::int64_t id);
  Outcome callRow(const core::Json& request, std::int64_t id);
  Outcome hangupRow(const core::Json& request, std::int64_t id);
  Outcome scanRow(const core::Json& request, std::int64_t id);
  Outcome fixRow(const core::Json& request, std::int64_t id);
  Outcome contextRow(const core::Json& request, std::int64_t id);
  Outcome endRow(const core::Json& request, std::int64_t id);
  Outcome statusRow(const core::Json& request, std::int64_t id);

  // A call being confirmed: what join() found, and the state the polls carry on.
  struct Joining {
    std::int32_t pid = 0;
    std::string token;
    GuestCallTarget origin;
  };
  struct Poll {
    std::string seat;
    std::int32_t pid = 0;
    std::string token;
    std::int64_t id = 0;
    GuestCallTarget origin;
    double expires = 0;  // uptime
    CallConfirmation progress;
  };

  // join(seat), then the first confirmation poll, which (or whose successors) write the reply.
  RoomResult<> startCall(const std::string& seat, std::int64_t id, double startedAt);
  RoomResult<Joining> join(const std::string& seat);
  void pollGuestJoin(Poll poll);
  void schedulePoll(Poll poll);
  void failPoll(const Poll& poll, const std::string& sentence);
  // The start control's one press; `unconfirmed` is the sentence should it not be made.
  void attempt(Poll poll, const std::optional<GuestCallTarget>& current, const ElementRef& root,
               const std::string& unconfirmed);
  RoomResult<GuestCallTarget> clickDotEntry(const GuestCallTarget& target, const ElementRef& root, std::int32_t pid);
  RoomResult<GuestCallTarget> performClaudeAttempt(const ElementRef& root, std::int32_t pid,
                                                   const GuestCallTarget& original);

  RoomResult<> hangUpOwned(const std::string& seat, const JoinedGuest& session, const ElementRef& root,
                           std::int32_t pid);
  RoomResult<> hangUpResolved(const std::string& seat, std::int32_t pid);
  // The one enabled end button among all conversation windows' controls, with its window.
  std::optional<std::pair<ElementRef, ElementRef>> liveEndButton(const std::string& seat, const ElementRef& root);
  // Some conversation window shows live voice controls.
  bool liveGuestControls(const std::string& seat, const ElementRef& root);

  RoomResult<> fix(const std::string& seat);
  // Whether a joined seat's app takes its input from another device than BlackHole.
  bool guestInputBlocked(const std::string& seat);

  // Creates and keeps the seat's tap, its audio handed to recognition.
  RoomResult<> armTap(const std::string& seat);
  void chairFeed(const std::string& floor);
  void answerLater(std::int64_t id);
  void collapse();
  void watchJoinedInputs();
  void recognized(std::uint64_t generation, const std::string& seat, std::string text, bool final);

  const Platform platform_;
  CallAutomation automation_;
  const std::shared_ptr<ControlQueue> control_;
  const std::shared_ptr<LineOutput> output_;
  const std::shared_ptr<FloorMixer> mixer_;

  std::unique_ptr<AudioEngine> engine_;
  bool sourceAttached_ = false;
  std::unique_ptr<BlackHoleOutput> blackHoleOutput_;
  std::map<std::string, std::shared_ptr<GuestTap>> taps_;
  Timer timer_;
  bool inputTapInstalled_ = false;

  bool playing_ = false;
  std::vector<float> playRemaining_;
  std::size_t playOffset_ = 0;
  std::optional<std::int64_t> playReplyID_;

  bool sttOpen_ = false;               // a recognition request is open
  std::uint64_t sttRequest_ = 0;        // the generation it was opened with
  std::string sttSeat_;
  std::string partial_;
  std::string lastRecognized_;
  double lastSttVoice_ = 0;
  std::uint64_t sttGeneration_ = 0;
  std::vector<AudioBlock> micPreroll_;

  std::uint64_t clockFrames_ = 0;
  double lastClockAdvance_ = 0;

  std::string blackHoleError_;
  std::string lastFallback_;
  std::string audioError_;
  std::vector<std::pair<std::int64_t, std::string>> drains_;
  std::map<std::string, core::Json> discovery_;
  Timer discoveryTimer_;
  std::map<std::string, std::string> seatErrors_;
  std::map<std::string, std::string> pendingCalls_;
  int dotNewChatTries_ = 0;
  std::map<std::string, JoinedGuest> sessions_;
  std::set<std::string> observedGuestInputs_;
  std::map<std::string, std::int32_t> guestPIDs_;
  bool observing_ = false;  // the app observers are registered (once, for the life of the room)
  double lastScan_ = 0;
};

}  // namespace mirelo
