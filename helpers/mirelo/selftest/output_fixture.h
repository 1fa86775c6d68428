#pragma once
// The self-test's BlackHole device: it records every call the continuous output makes on it
// instead of touching a device, can be told to fail one of them, and renders into memory when
// the run plays the device's IO thread.
//
// Events, one per call, in call order: "format", "create", "input-off" (stream usage in the
// input scope), "output-on" (in any other scope), "start", "close". The event is recorded
// before an injected failure, so a failing call is still listed.

#include <cstdint>
#include <string>
#include <vector>

#include "helpers/mirelo/audio.h"
#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/selftest/signals.h"

namespace mirelo::selftest {

class OutputFixture : public BlackHoleDeviceIO {
 public:
  // One record of a stream-usage call that succeeded.
  struct Usage {
    StreamScope scope;
    std::vector<std::uint32_t> flags;
    // The record names the procedure that was passed, and that is the one create handed out.
    bool matchesIO;
  };

  // `failure`: the event whose call fails ("create", "input-off", "output-on", "start"), or none.
  explicit OutputFixture(std::string failure = {}) : failure_(std::move(failure)) {}

  RoomResult<StreamDescription> streamFormat(DeviceID device) override;
  // Keeps the callback; a new procedure token for every call.
  RoomResult<IOProcID> create(DeviceID device, Render render) override;
  // A usage record of 2 streams in the input scope, 3 in any other, built as the device's own.
  RoomResult<> setStreamUsage(DeviceID device, IOProcID io, StreamScope scope, bool enabled) override;
  RoomResult<> start(DeviceID device, IOProcID io) override;
  // Releases the callback.
  void close(DeviceID device, IOProcID io) override;

  // One device cycle: the callback fills `buffer`; without a callback nothing happens.
  void render(PCMBuffer& buffer);

  const std::vector<std::string>& events() const { return events_; }
  const std::vector<DeviceID>& devices() const { return devices_; }
  const std::vector<Usage>& usage() const { return usage_; }
  bool hasCallback() const { return static_cast<bool>(callback_); }

  // The device's native stream: 32-bit float, 48 kHz, 2 channels, not interleaved.
  const AudioFormat format = standardFormat(48'000, 2);

 private:
  void record(const char* event, DeviceID device);
  bool failing(const char* event) const { return failure_ == event; }

  std::string failure_;
  std::vector<std::string> events_;
  std::vector<DeviceID> devices_;
  std::vector<Usage> usage_;
  Render callback_;
  IOProcID created_ = 0;
};

}  // namespace mirelo::selftest
