#pragma once
// What the helper asks of the machine it runs on, in one place: its clocks, its log, the two
// permissions the guest-call code depends on, the audio devices, the guest apps (where they
// are; their accessibility elements, the workspace, the screens and synthetic clicks) and the
// room's audio (its graph, the BlackHole output, the guests' private taps, audio files and
// speech recognition). pulse/ answers for the program on this desktop (PulseAudio, syslog,
// AT-SPI, X11, XTEST, libsndfile, PocketSphinx); sim/ answers for tests, scripted, on a manual
// clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helpers/mirelo/audio.h"
#include "helpers/mirelo/failure.h"

namespace mirelo {

// An audio device; 0 names none.
using DeviceID = std::uint32_t;

// The machine's default input and output devices, each 0 when it cannot be read.
struct RoomDefaultDevices {
  DeviceID input = 0;
  DeviceID output = 0;
  friend bool operator==(const RoomDefaultDevices&, const RoomDefaultDevices&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since 1970, with fraction: every protocol time and every "now"
  // handed to the mixer.
  virtual double epochMS() const = 0;
  // Seconds since an arbitrary start that never jumps: time limits and the device clock watch.
  virtual double uptime() const = 0;
  // Blocks the calling thread: the call automation's fixed pauses between its retries.
  virtual void sleep(double seconds) = 0;
};

// The diagnostics log; one line per call.
class CallLog {
 public:
  virtual ~CallLog() = default;
  virtual void write(std::string_view line) = 0;
};

// Both answer without asking the user anything.
class Permissions {
 public:
  virtual ~Permissions() = default;
  // The helper may inspect and press other apps' controls.
  virtual bool accessibilityTrusted() = 0;
  // The helper may post synthetic input events.
  virtual bool eventPostingGranted() = 0;
};

class Devices {
 public:
  virtual ~Devices() = default;
  // The BlackHole 2ch device, when present.
  virtual std::optional<DeviceID> blackHoleDevice() = 0;
  virtual RoomDefaultDevices defaultDevices() = 0;
};

// ---- Guest apps: where they are, their accessibility elements, the workspace, the screens and
// synthetic clicks ----

// Global display points, origin at the top left of the main display, y downwards.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // No area: a zero or negative side.
  bool empty() const { return !(width > 0) || !(height > 0); }
  Point center() const { return {x + width / 2, y + height / 2}; }
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
  friend bool operator==(const Frame&, const Frame&) = default;
};

class Element;
// Null stands for "no element".
using ElementRef = std::shared_ptr<Element>;
using ElementList = std::vector<ElementRef>;
// A value of a kind the helper does not read.
struct OtherValue {
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};
// An attribute's value; monostate when it is missing or its read failed.
using AttributeValue =
    std::variant<std::monostate, std::string, double, bool, Point, Size, ElementRef, ElementList, OtherValue>;

// What an action or a change answers; 0 is success.
inline constexpr int kAXSuccess = 0;
inline constexpr int kAXRefused = 1;
inline constexpr int kAXNoSuchAction = 2;
inline constexpr int kAXUnreachable = 3;

// One element of another app's accessibility tree. Every query waits at most the element's
// time-out; elements read from it (children, parents, windows, hits) inherit that time-out.
class Element {
 public:
  virtual ~Element() = default;
  // "AXRole", "AXTitle", "AXEnabled", "AXWindows" (a list), "AXFocusedWindow", "AXMenuBar", ...
  virtual AttributeValue attribute(std::string_view name) = 0;
  virtual ElementList children() = 0;
  virtual std::optional<std::int32_t> pid() = 0;
  // Both name the same element of the same app.
  virtual bool sameAs(const Element& other) const = 0;
  // "AXPress", "AXRaise": a code, 0 when done.
  virtual int perform(std::string_view action) = 0;
  // Whether the attribute can be set, in `settable`; the code of the query, 0 when answered.
  virtual int isSettable(std::string_view attribute, bool& settable) = 0;
  // "AXFrontmost", "AXMinimized", "AXManualAccessibility": a code, 0 when done.
  virtual int setBool(std::string_view attribute, bool value) = 0;
  virtual void setTimeout(double seconds) = 0;
  // Of the system-wide element: the deepest element of any app at the point, with the code of
  // the query; null with code 0 when nothing is there.
  virtual std::pair<int, ElementRef> elementAt(Point point) = 0;
};

struct RunningApp {
  std::int32_t pid = 0;
  std::string bundleID{};  // empty when it has none
  std::string name{};
  std::string version{};  // the bundle's short version; empty when unknown
  friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

enum class MouseEventType { leftMouseDown, leftMouseUp };

struct MouseEvent {
  MouseEventType type = MouseEventType::leftMouseDown;
  Point at{};
  std::int64_t clickState = 0;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

class GuestDesktop {
 public:
  virtual ~GuestDesktop() = default;
  // The app's root element (a fresh one each time); null when it has none.
  virtual ElementRef application(std::int32_t pid) = 0;
  virtual ElementRef systemWide() = 0;
  // In the desktop's order.
  virtual std::vector<RunningApp> runningApps() = 0;
  // The app that receives the keyboard.
  virtual std::optional<RunningApp> frontmost() = 0;
  // Unhides the app and brings all its windows forward, ahead of every other app.
  virtual bool activate(std::int32_t pid) = 0;
  // The process that started the helper.
  virtual std::int32_t parentPID() = 0;
  // Each display's bounds, the main one first.
  virtual std::vector<Frame> displays() = 0;
  // Whether the event could be made here; nothing is sent.
  virtual bool canMake(const MouseEvent& event) = 0;
  // Posts it at the level of the input devices.
  virtual bool post(const MouseEvent& event) = 0;
};

// Where the guest apps are: the call automation and the guest taps both ask here.
class GuestApps {
 public:
  virtual ~GuestApps() = default;
  // The first running app, in the desktop's order, whose bundle is the seat's installed app's;
  // none for a seat that is not a guest seat.
  virtual std::optional<RunningApp> runningGuest(std::string_view seat) = 0;
  // The bundle id of the seat's installed app.
  virtual std::optional<std::string> installedBundle(std::string_view seat) = 0;
  // From now on, for the life of the seam, `changed` runs on a thread of the seam's whenever an
  // app starts or ends anywhere on the desktop. It may only hand work on.
  virtual void observe(std::function<void()> changed) = 0;
};

// What the guest seats' one-tap fixes ask of the machine. Each returns at once.
class GuestFixes {
 public:
  virtual ~GuestFixes() = default;
  // Starts the seat's installed app (no shell); false when there is none to start. `done` runs
  // at most once, on any thread, with whether the app came up.
  virtual bool launch(std::string_view seat, std::function<void(bool started)> done) = 0;
  // Shows a web page in the default browser; the outcome is not waited for.
  virtual void openPage(std::string_view address) = 0;
  // Shows the system's accessibility settings (asking for trust first where the system can);
  // false when they cannot be shown.
  virtual bool openAccessibilitySettings() = 0;
  // Makes the BlackHole 2ch device appear, where the machine can; the outcome is not reported.
  virtual void addBlackHole() = 0;
};

// ---------------------------------------------------------------------------------------------
// The room's audio. Callbacks named for a thread run there, never on the control queue; they
// may enter the floor mixer and submit work to the control queue, nothing else.

enum class MicrophoneAccess { granted, denied, noServer };

// The room's graph: the owner's microphone in, the room's speakers out, optionally through an
// echo canceller. One engine serves one start; a stopped engine is replaced, never restarted.
class AudioEngine {
 public:
  // Fills `output` (mono, the source's format) on the render thread.
  using Render = std::function<void(std::span<float> output)>;
  // One block of the microphone's first channel, on the microphone's thread.
  using MicBlock = std::function<void(std::span<const float> samples)>;

  virtual ~AudioEngine() = default;
  // For this start: the microphone and the speakers through the echo canceller.
  virtual RoomResult<> enableVoiceProcessing() = 0;
  // The microphone's format, and the speakers', as the graph would use them now.
  virtual AudioFormat inputFormat() = 0;
  virtual AudioFormat outputFormat() = 0;
  virtual void attachSource(const AudioFormat& format, Render render) = 0;
  virtual void detachSource() = 0;
  virtual void installMicTap(std::uint32_t frames, const AudioFormat& format, MicBlock block) = 0;
  virtual void removeMicTap() = 0;
  virtual RoomResult<> start() = 0;
  virtual void stop() = 0;
  // Started and not stopped since, by us or by the system.
  virtual bool running() = 0;
};

class AudioEngines {
 public:
  virtual ~AudioEngines() = default;
  virtual MicrophoneAccess microphoneAccess() = 0;
  virtual std::unique_ptr<AudioEngine> make() = 0;
  // Removes what helpers that are gone left on the machine (their gates and echo cancellers):
  // how many things it removed.
  virtual int clearLeftovers() = 0;
};

// An IO procedure of the BlackHole device; 0 names none.
using IOProcID = std::uint64_t;
enum class StreamScope { input, output };

// The BlackHole device's hardware, as the continuous output uses it.
class BlackHoleDeviceIO {
 public:
  // Fills the device's output buffers, on the device's IO thread, every cycle.
  using Render = std::function<void(std::span<AudioBuffer> output)>;

  virtual ~BlackHoleDeviceIO() = default;
  // The device's native output stream.
  virtual RoomResult<StreamDescription> streamFormat(DeviceID device) = 0;
  virtual RoomResult<IOProcID> create(DeviceID device, Render render) = 0;
  virtual RoomResult<> setStreamUsage(DeviceID device, IOProcID io, StreamScope scope, bool enabled) = 0;
  virtual RoomResult<> start(DeviceID device, IOProcID io) = 0;
  // Stops and removes the procedure; never fails.
  virtual void close(DeviceID device, IOProcID io) = 0;
};

// A process that plays or records audio.
using ProcessID = std::uint32_t;

struct AudioProcess {
  ProcessID id = 0;
  std::string bundleID;  // empty when unknown
};

// Which processes, or which bundles, a guest's tap follows.
struct GuestTapPlan {
  std::vector<ProcessID> processes;
  std::vector<std::string> bundleIDs;  // empty: the processes only
  bool restore = false;                // follows a followed process that restarts
  friend bool operator==(const GuestTapPlan&, const GuestTapPlan&) = default;
};

struct TapRequest {
  std::string seat;
  GuestTapPlan plan;
  RunningApp app;
};

// A guest app's private, muted gate: its audio leaves the speakers and arrives here instead.
// Closed when dropped.
class ProcessTap {
 public:
  virtual ~ProcessTap() = default;
  virtual AudioFormat format() = 0;
  // The processes whose audio it takes now.
  virtual std::vector<ProcessID> attachedProcesses() = 0;
  virtual void close() = 0;
};

class ProcessTaps {
 public:
  // One block of the tap's audio at `rate`, on the tap's IO thread.
  using Block = std::function<void(std::span<AudioBuffer> input, double rate)>;

  virtual ~ProcessTaps() = default;
  // Taps may follow bundles, including processes that start later.
  virtual bool bundleTapsSupported() = 0;
  // The running app's processes that play or record audio.
  virtual std::vector<AudioProcess> processes(const RunningApp& app) = 0;
  // The input devices a process records from; none when they cannot be read.
  virtual std::optional<std::vector<DeviceID>> inputDevices(ProcessID process) = 0;
  virtual RoomResult<std::unique_ptr<ProcessTap>> create(const TapRequest& request, Block block) = 0;
};

// A recording's first channel at its own rate.
struct Recording {
  double sampleRate = 0;
  std::vector<float> samples;
};

class AudioFiles {
 public:
  virtual ~AudioFiles() = default;
  // Fails with RoomFailure for a recording it refuses (too long), otherwise with the reader's
  // own words.
  virtual RoomResult<Recording> read(const std::string& path) = 0;
};

// US English speech to text. Utterances are numbered by the caller; results of a number that
// was cancelled, or not begun last, are not delivered.
class SpeechRecognizer {
 public:
  // The utterance's text so far, or at its end; on the recogniser's thread.
  using Result = std::function<void(std::uint64_t utterance, std::string text, bool final)>;

  virtual ~SpeechRecognizer() = default;
  // Gets ready in the background (loads its model) if it is not; returns at once.
  virtual void prepare() = 0;
  virtual bool available() = 0;
  virtual void begin(std::uint64_t utterance, Result result) = 0;
  virtual void append(std::uint64_t utterance, const AudioBlock& block) = 0;
  // Ends the utterance without a result; its audio not yet heard is dropped.
  virtual void cancel(std::uint64_t utterance) = 0;
};

struct Platform {
  std::shared_ptr<Clock> clock{};
  std::shared_ptr<CallLog> log{};
  std::shared_ptr<Permissions> permissions{};
  std::shared_ptr<Devices> devices{};
  // The guest apps: which run and which are installed; their elements, the workspace, the
  // screens and clicks; the fixes discovery offers.
  std::shared_ptr<GuestApps> guestApps{};
  std::shared_ptr<GuestDesktop> guestDesktop{};
  std::shared_ptr<GuestFixes> fixes{};
  // The room's audio.
  std::shared_ptr<AudioEngines> engines{};
  std::shared_ptr<BlackHoleDeviceIO> blackHoleIO{};
  std::shared_ptr<ProcessTaps> taps{};
  std::shared_ptr<AudioFiles> files{};
  std::shared_ptr<SpeechRecognizer> recognizer{};
};

}  // namespace mirelo
