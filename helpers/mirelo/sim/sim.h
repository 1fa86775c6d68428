#pragma once
// A scripted machine for the helper's tests: one core::ManualClock drives the wall clock, the
// uptime and the room's manual control queue (a sleep moves it on); the log lines are kept; the
// permissions and the devices are what the test sets; the guest apps are platform/testing's
// fake elements with scripted actions, the frontmost app changes in virtual time, and a posted
// click reaches the element under its point. The room's audio is scripted too: engines that
// record their calls and stop on cue, a BlackHole device pumped by the test (it stalls when not
// pumped), processes and taps set by the test, and a recogniser that answers from its own
// thread. Audio files are read for real. SimRoom puts a room on it and keeps every line it
// writes.
//
//   mirelo::sim::SimRoom sim;
//   sim.send({{"id", 1}, {"action", "status"}});
//   std::vector<core::Json> lines = sim.take();     // the reply
//   sim.advance(2s);                                 // the discovery timer fires
//
// Not for use from several threads: the queue runs on the test's thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/room.h"
#include "platform/testing/fake_desktop.h"

namespace mirelo::sim {

// 2026-01-01T00:00:00Z
inline constexpr core::TimePoint kStart{std::chrono::seconds(1'767'225'600)};

class SimClock final : public Clock {
 public:
  explicit SimClock(std::shared_ptr<core::ManualClock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}
  double epochMS() const override;
  double uptime() const override;
  // Moves the clock on at once (no queued job runs meanwhile) and keeps the length.
  void sleep(double seconds) override;
  std::vector<double> slept() const;
  // Runs after every sleep, as a device's own thread goes on while the room's queue blocks.
  void whileAsleep(std::function<void()> work);

 private:
  std::shared_ptr<core::ManualClock> clock_;
  core::TimePoint start_;
  mutable std::mutex mutex_;
  std::vector<double> slept_;
  std::function<void()> whileAsleep_;
};

class SimLog final : public CallLog {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  // The lines that contain `part`.
  std::vector<std::string> containing(std::string_view part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SimPermissions final : public Permissions {
 public:
  std::atomic<bool> accessibility{false};
  std::atomic<bool> posting{false};
  bool accessibilityTrusted() override { return accessibility.load(); }
  bool eventPostingGranted() override { return posting.load(); }
};

class SimDevices final : public Devices {
 public:
  void setBlackHole(std::optional<DeviceID> device);
  void setDefaults(RoomDefaultDevices defaults);
  std::optional<DeviceID> blackHoleDevice() override;
  RoomDefaultDevices defaultDevices() override;

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceID> blackHole_;
  RoomDefaultDevices defaults_{};
};

// The running apps, and the frontmost one in virtual time: an activation brings its app forward
// once the activation delay has passed since the first request. `script`, when set, answers every read instead, given the
// read's number (from 1) and the app that would be in front.
class SimWorkspace final : public platform::Workspace {
 public:
  using Script = std::function<std::optional<platform::RunningApp>(int read,
                                                                    std::optional<platform::RunningApp> front)>;
  explicit SimWorkspace(std::shared_ptr<core::ManualClock> clock) : clock_(std::move(clock)) {}

  void setRunning(std::vector<platform::RunningApp> apps);
  void addRunning(platform::RunningApp app);
  void removeRunning(pid_t pid);
  void setFrontmost(std::optional<platform::RunningApp> app);
  // The running app with that pid comes forward after the activation delay.
  void bringForward(pid_t pid);
  void setActivationDelay(std::chrono::nanoseconds delay);
  void setScript(Script script);
  int reads() const;

  std::optional<platform::RunningApp> frontmost() override;
  std::vector<platform::RunningApp> running() override;
  pid_t own_pid() override { return 7000; }

 private:
  std::shared_ptr<core::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<platform::RunningApp> running_;
  std::optional<platform::RunningApp> front_;
  std::optional<std::pair<platform::RunningApp, core::TimePoint>> coming_;
  std::chrono::nanoseconds delay_{0};
  Script script_;
  int reads_ = 0;
};

// Engines that record what the room asks of them: "make", "voice", "attach <rate>",
// "tap <frames> <rate>", "start", "stop", "detach", "untap", in order, for every engine made.
class SimEngines final : public AudioEngines {
 public:
  struct Script {
    bool voiceFails = false;           // enableVoiceProcessing fails
    bool startWithVoiceFails = false;  // start fails after enableVoiceProcessing
    bool startFails = false;           // every start fails
    AudioFormat input = standardFormat(48'000, 1);
    AudioFormat output = standardFormat(48'000, 2);
  };

  SimEngines();
  MicrophoneAccess microphoneAccess() override { return access.load(); }
  std::unique_ptr<AudioEngine> make() override;
  int clearLeftovers() override;

  void setScript(const Script& script);
  std::vector<std::string> calls() const;
  // The engine made last: its microphone block, its render of `frames` samples (zeros without a
  // source), and a stop by the system.
  void mic(std::span<const float> samples);
  std::vector<float> render(std::size_t frames);
  void stopBySystem();
  int leftoverClears() const;

  std::atomic<MicrophoneAccess> access{MicrophoneAccess::granted};

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A BlackHole device that renders only when pumped: events "format", "create", "input-off",
// "output-on", "start", "close".
class SimBlackHoleIO final : public BlackHoleDeviceIO {
 public:
  RoomResult<StreamDescription> streamFormat(DeviceID device) override;
  RoomResult<IOProcID> create(DeviceID device, Render render) override;
  RoomResult<> setStreamUsage(DeviceID device, IOProcID io, StreamScope scope, bool enabled) override;
  RoomResult<> start(DeviceID device, IOProcID io) override;
  void close(DeviceID device, IOProcID io) override;

  // That event fails with RoomFailure "Synthetic <event> failure" (its event is recorded).
  void failAt(std::string event);
  void setDescription(const StreamDescription& description);
  std::vector<std::string> events() const;
  // The devices the calls named.
  std::vector<DeviceID> devices() const;
  // One device cycle of `frames` interleaved stereo frames; empty when nothing is started.
  std::vector<float> pump(std::size_t frames);
  bool started() const;

 private:
  RoomResult<> record(DeviceID device, const std::string& event);
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<DeviceID> devices_;
  std::string failure_;
  StreamDescription description_ = floatStream(48'000, 2);
  Render render_;
  IOProcID io_ = 0;
  IOProcID next_ = 0;
  bool started_ = false;
};

// Guest apps' processes and their taps as the test sets them.
class SimTaps final : public ProcessTaps {
 public:
  SimTaps();
  bool bundleTapsSupported() override { return bundleTaps.load(); }
  std::vector<AudioProcess> processes(const RunningApp& app) override;
  std::optional<std::vector<DeviceID>> inputDevices(ProcessID process) override;
  RoomResult<std::unique_ptr<ProcessTap>> create(const TapRequest& request, Block block) override;

  void setProcesses(pid_t app, std::vector<AudioProcess> processes);
  void setInputs(ProcessID process, std::optional<std::vector<DeviceID>> devices);
  // The next creations fail so.
  void failCreate(std::optional<RoomError> failure);
  void setFormat(CommonFormat format);
  // What the seat's open tap attaches to.
  void setAttached(const std::string& seat, std::vector<ProcessID> attached);
  // One block of interleaved stereo through the seat's open tap, at 48 kHz, on this thread;
  // false when the seat has no open tap.
  bool deliver(const std::string& seat, std::span<const float> interleaved);
  std::vector<TapRequest> requests() const;
  // Taps of the seat open now.
  int open(const std::string& seat) const;

  std::atomic<bool> bundleTaps{true};

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The seats' installed apps as the test sets them; a seat's guest runs when an app of the
// workspace carries its bundle id. Apps start and end when the test says so (appsChanged).
class SimGuests final : public GuestApps {
 public:
  explicit SimGuests(std::shared_ptr<SimWorkspace> workspace) : workspace_(std::move(workspace)) {}
  std::optional<RunningApp> runningGuest(std::string_view seat) override;
  std::optional<std::string> installedBundle(std::string_view seat) override;
  void observe(std::function<void()> changed) override;
  void setInstalled(const std::string& seat, std::optional<std::string> bundle);
  // What the desktop's observers see when an app starts or ends: every observer runs, on the
  // calling thread.
  void appsChanged();
  std::size_t observers() const;

 private:
  std::shared_ptr<SimWorkspace> workspace_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> installed_;
  std::vector<std::function<void()>> observers_;
};

// The fixes, recorded; launches wait until the test completes them.
class SimFixes final : public GuestFixes {
 public:
  bool launch(std::string_view seat, std::function<void(bool started)> done) override;
  void openPage(std::string_view address) override;
  bool openAccessibilitySettings() override;
  void addBlackHole() override;

  // Whether an uninstalled seat's launch is refused (true: nothing to start).
  std::atomic<bool> refuseLaunch{false};
  std::atomic<bool> settingsOpen{true};
  // The seats launched, the pages opened, the accessibility settings shown and the BlackHole
  // devices added, in order.
  std::vector<std::string> launched() const;
  std::vector<std::string> pages() const;
  int settingsShown() const;
  int blackHolesAdded() const;
  // Completes the oldest launch not yet completed; false when there is none.
  bool completeLaunch(bool started);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> launched_;
  std::vector<std::function<void(bool)>> waiting_;
  std::vector<std::string> pages_;
  int settings_ = 0;
  int blackHoles_ = 0;
};

// A recogniser that hears nothing by itself: the test answers an utterance, and the answer
// arrives from a thread of the recogniser's own, as a decoder's would.
class SimRecognizer final : public SpeechRecognizer {
 public:
  void prepare() override { ++prepared; }
  bool available() override { return ready.load(); }
  void begin(std::uint64_t utterance, Result result) override;
  void append(std::uint64_t utterance, const AudioBlock& block) override;
  void cancel(std::uint64_t utterance) override;

  struct Utterance {
    std::uint64_t id = 0;
    std::size_t blocks = 0;
    std::size_t samples = 0;
    bool cancelled = false;
  };
  std::vector<Utterance> utterances() const;
  // Delivers a result for the utterance, cancelled or not (as one already on its way would).
  void answer(std::uint64_t utterance, std::string text, bool final);

  std::atomic<bool> ready{true};
  std::atomic<int> prepared{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Utterance> utterances_;
  std::map<std::uint64_t, Result> results_;
};

struct Machine {
  static constexpr DeviceID kMicrophone = 0x8000'0001u;
  static constexpr DeviceID kSpeakers = 1;
  static constexpr DeviceID kBlackHole = 2;

  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  Platform platform() const {
    return {clock,   log,         permissions, devices, guestApps, guestDesktop,
            fixes,   engines,     blackHoleIO, taps,    files,     recognizer};
  }
  // A machine a room starts on: a microphone and speakers as the defaults, BlackHole beside
  // them, and the helper trusted for Accessibility.
  void equip();

  // A running guest app of the seat with its root element (AXApplication, titled as the app),
  // its bundle id the seat's last one unless given.
  std::shared_ptr<platform::FakeAxElement> addGuest(std::string_view seat, pid_t pid, std::string bundle = {});
  // Any other running app with a root element.
  std::shared_ptr<platform::FakeAxElement> addApp(pid_t pid, std::string bundle, std::string name);
  // A window of the app (a child of its root) with a frame.
  std::shared_ptr<platform::FakeAxElement> addWindow(const std::shared_ptr<platform::FakeAxElement>& app,
                                                     std::string title, platform::Rect frame,
                                                     std::string subrole = "AXStandardWindow");
  // A control below `parent`, enabled unless told, with its frame as the hit area under it.
  std::shared_ptr<platform::FakeAxElement> addControl(const std::shared_ptr<platform::FakeAxElement>& parent,
                                                      std::string role, std::string title, platform::Rect frame,
                                                      bool enabled = true);
  void focus(const std::shared_ptr<platform::FakeAxElement>& app,
             const std::shared_ptr<platform::FakeAxElement>& window);
  // What a click posted on the element (or on an element below it) does; clicks elsewhere do
  // nothing. Every click that reached an element is kept as the label of the element hit.
  void onClick(const platform::AxRef& element, std::function<void()> reaction);
  std::vector<std::string> clicks() const;

  std::shared_ptr<core::ManualClock> manualClock;
  std::shared_ptr<SimClock> clock;
  std::shared_ptr<SimLog> log;
  std::shared_ptr<SimPermissions> permissions;
  std::shared_ptr<SimDevices> devices;

  std::shared_ptr<platform::FakeAccessibility> accessibility;
  std::shared_ptr<platform::FakeAxActions> actions;
  std::shared_ptr<SimWorkspace> workspace;
  std::shared_ptr<platform::FakeAppLauncher> launcher;
  std::shared_ptr<platform::FakeScreenCapture> screens;  // one 1920 by 1080 display
  std::shared_ptr<platform::FakeInput> input;
  std::atomic<std::int32_t> parentPID{4100};
  std::shared_ptr<SimGuests> guestApps;
  std::shared_ptr<GuestDesktop> guestDesktop;
  std::shared_ptr<SimFixes> fixes;

  std::shared_ptr<SimEngines> engines;
  std::shared_ptr<SimBlackHoleIO> blackHoleIO;
  std::shared_ptr<SimTaps> taps;
  std::shared_ptr<AudioFiles> files;
  std::shared_ptr<SimRecognizer> recognizer;

 private:
  void routeClick(const platform::InputEvent& event);
  mutable std::mutex mutex_;
  std::vector<std::pair<std::weak_ptr<platform::AxElement>, std::function<void()>>> reactions_;
  std::vector<std::string> clicks_;
  std::optional<platform::Point> down_;
};

// A WAV file of 32-bit float samples, `channels` interleaved; throws when it cannot be written.
void writeRecording(const std::string& path, int rate, int channels, std::span<const float> interleaved);

class SimRoom {
 public:
  SimRoom();
  ~SimRoom();
  SimRoom(const SimRoom&) = delete;
  SimRoom& operator=(const SimRoom&) = delete;

  // As the line reader hands a request over: queued, then everything that is due runs.
  void send(const core::Json& request);
  // A raw input line, through the reader's parsing.
  void sendLine(std::string_view line);
  // The clock moves on by `by`, running every job that falls due on the way.
  void advance(std::chrono::nanoseconds by);
  // Runs `job` on the room's queue now.
  void onQueue(std::move_only_function<void()> job);
  // The lines written since the last take, parsed.
  std::vector<core::Json> take();

  Machine machine;
  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<Mirelo> room;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> written_;
};

// An enabled element of that role and title (named by its title, else its role), holding
// `children`.
std::shared_ptr<platform::FakeAxElement> element(pid_t pid, std::string role, std::string title,
                                                 std::vector<std::shared_ptr<platform::FakeAxElement>> children = {});

}  // namespace mirelo::sim
