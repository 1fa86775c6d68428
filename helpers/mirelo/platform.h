#pragma once
// What the helper asks of the machine it runs on, in one place: its clocks, its log, the two
// permissions the guest-call code depends on, and the audio devices. pulse/ answers for the
// program on this desktop (PulseAudio, syslog, AT-SPI, XTEST); sim/ answers for tests, scripted,
// on a manual clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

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

struct Platform {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CallLog> log;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<Devices> devices;
};

}  // namespace mirelo
