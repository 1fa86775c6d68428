#pragma once
// What the helper asks of the machine it runs on, in one place: its clocks, its log, the two
// permissions the guest-call code depends on, the audio devices, and the guest apps (their
// accessibility elements, the workspace, the screens and synthetic clicks). pulse/ answers for
// the program on this desktop (PulseAudio, syslog, AT-SPI, X11, XTEST); sim/ answers for tests,
// scripted, on a manual clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// ---- Guest apps: accessibility elements, the workspace, the screens and synthetic clicks ----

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
  std::string bundleID;  // empty when it has none
  std::string name;
  std::string version;  // the bundle's short version; empty when unknown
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
  // The seat's guest app, when it runs. The guest taps need the same answer; one definition
  // serves both.
  virtual std::optional<RunningApp> runningGuest(std::string_view seat) = 0;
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

struct Platform {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CallLog> log;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<Devices> devices;
  std::shared_ptr<GuestDesktop> guests;
};

}  // namespace mirelo
