#pragma once
// The helper's audio devices on PulseAudio, read from the connection's cache (connection.h).
//
// Ids: PulseAudio numbers sinks and sources apart, each from 0. A sink is its index + 1, a
// source its index + 1 with bit 31 set, and 0 is none. A sink's monitor source is that sink used
// as an input: a virtual cable is one device both ways, as BlackHole is.
// The BlackHole device is the first sink by index whose description, lowercased, contains
// "blackhole 2ch".

#include <memory>
#include <optional>
#include <string>

#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/pulse/connection.h"

namespace mirelo::pulse {

inline constexpr DeviceID kSourceBit = 0x8000'0000u;

// The device id of a sink index, and of a source (its sink's id when it is a monitor).
DeviceID sinkDevice(std::uint32_t index);
DeviceID sourceDevice(std::uint32_t index, const Connection::Source& source);

class PulseDevices final : public Devices {
 public:
  explicit PulseDevices(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // A connection of its own.
  static std::shared_ptr<PulseDevices> connect(const DeviceSettings& settings = {});

  std::optional<DeviceID> blackHoleDevice() override;
  RoomDefaultDevices defaultDevices() override;
  // Connected to a server that still answers.
  bool connected() const { return connection_->connected(); }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace mirelo::pulse
