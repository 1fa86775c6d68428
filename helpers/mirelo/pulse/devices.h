#pragma once
// The helper's audio devices on PulseAudio: one threaded mainloop and one context (which never
// starts a server itself), with the sinks, the sources and the server's defaults cached from
// the server's subscription events, so a search reads memory only.
//
// Ids: PulseAudio numbers sinks and sources apart, each from 0. A sink is its index + 1, a
// source its index + 1 with bit 31 set, and 0 is none. A sink's monitor source is that sink used
// as an input: a virtual cable is one device both ways, as BlackHole is.
// The BlackHole device is the first sink by index whose description, lowercased, contains
// "blackhole 2ch".
//
// Locks: PulseAudio's mainloop lock, then the cache's. The cache's lock is a leaf, held only to
// read or replace entries. The mainloop's callbacks run with the mainloop lock held; audio
// callbacks among them may take the floor mixer's lock (mainloop, then mixer), and nothing that
// holds the mixer's lock takes the mainloop's.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "helpers/mirelo/platform.h"

namespace mirelo::pulse {

inline constexpr DeviceID kSourceBit = 0x8000'0000u;

struct DeviceSettings {
  std::string server{};  // empty: libpulse's own choice (PULSE_SERVER, else the session's server)
  std::chrono::milliseconds connectLimit{2'000};
};

class PulseDevices final : public Devices {
 public:
  // Connects and reads every device once, within the limit. Without a server (or past the
  // limit) there is no device and both defaults are 0, for the life of the object.
  static std::shared_ptr<PulseDevices> connect(const DeviceSettings& settings = {});
  ~PulseDevices() override;
  PulseDevices(const PulseDevices&) = delete;
  PulseDevices& operator=(const PulseDevices&) = delete;

  std::optional<DeviceID> blackHoleDevice() override;
  RoomDefaultDevices defaultDevices() override;
  // Connected to a server that still answers.
  bool connected() const;

  struct State;

 private:
  PulseDevices();
  std::unique_ptr<State> state_;
};

}  // namespace mirelo::pulse
