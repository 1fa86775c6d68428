/*
 * Answers device questions from the connection's cached maps, so no query here waits for the
 * server. A sink or source is picked by description or by default name, and its index then becomes
 * a device id.
 */
#include "helpers/mirelo/pulse/devices.h"

#include <string_view>

namespace mirelo::pulse {
namespace {

constexpr std::string_view kBlackHoleName = "blackhole 2ch";

}  // namespace

DeviceID sinkDevice(std::uint32_t index) { return index + 1; }

DeviceID sourceDevice(std::uint32_t index, const Connection::Source& source) {
  // The monitor of sink 2 gives 3, the sink's own id; an ordinary source 2 gives 0x80000003, which
  // no sink's small index reaches.
  return source.monitorOf != 0xffffffffu ? sinkDevice(source.monitorOf) : (index + 1) | kSourceBit;
}

std::shared_ptr<PulseDevices> PulseDevices::connect(const DeviceSettings& settings) {
  return std::make_shared<PulseDevices>(Connection::connect(settings));
}

std::optional<DeviceID> PulseDevices::blackHoleDevice() {
  for (const auto& [index, sink] : connection_->sinks())
    if (sink.lowerDescription.find(kBlackHoleName) != std::string::npos) return sinkDevice(index);
  return std::nullopt;
}

RoomDefaultDevices PulseDevices::defaultDevices() {
  RoomDefaultDevices defaults;
  const std::string sink = connection_->defaultSink(), source = connection_->defaultSource();
  // A default that is empty or not yet in the cache matches nothing, and its side keeps its
  // initial value.
  for (const auto& [index, entry] : connection_->sinks())
    if (!sink.empty() && entry.name == sink) defaults.output = sinkDevice(index);
  for (const auto& [index, entry] : connection_->sources())
    if (!source.empty() && entry.name == source) defaults.input = sourceDevice(index, entry);
  return defaults;
}

}  // namespace mirelo::pulse
