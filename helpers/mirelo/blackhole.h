#pragma once
// The continuous output into the BlackHole device, the guests' microphone: opened only when
// the device is neither the machine's default input nor its default output, on a native
// stereo 32-bit float stream, with one IO procedure that pulls every block from the floor
// mixer's feed. The procedure runs for as long as the output is open, whether anyone speaks
// or not; its frame count is the device's clock, which the room watches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "helpers/mirelo/audio.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

inline constexpr const char* kBlackHoleIsDefault = "BlackHole cannot be the Mac's default input or output.";
inline constexpr const char* kBlackHoleFormat = "BlackHole must provide a native stereo Float32 output format.";
inline constexpr const char* kBlackHoleNoCallback = "The BlackHole output did not provide an audio callback.";
inline constexpr const char* kBlackHoleNoStreams = "BlackHole has no streams in the requested direction.";
inline constexpr const char* kBlackHoleCouldNotStart = "The continuous BlackHole output could not start.";
inline constexpr const char* kBlackHoleClockStopped =
    "The BlackHole output clock stopped. Retry Call to reopen the private audio feed.";

// True when the device, the default input and the default output are all set and the device is
// neither default.
bool permitsPrivateOutput(const RoomDefaultDevices& defaults, DeviceID device);

// A device call's status: 0 is success; anything else fails with the label and the status,
// "<label> failed (Core Audio <status>). Check audio recording permission."
RoomResult<> checked(std::int64_t status, std::string_view label);

// Native linear PCM, 2 channels of packed native-endian 32-bit float, one frame a packet, 8 to
// 192 kHz, 8 bytes a frame interleaved or 4 not.
RoomResult<AudioFormat> blackHoleOutputFormat(const StreamDescription& description);

// The stream-usage record of an IO procedure: its id (8 bytes), the stream count (4) and one
// 4-byte flag per stream, every flag `enabled`; handed to `write` for as long as it runs.
RoomResult<> withBlackHoleStreamUsage(IOProcID io, std::uint32_t streamCount, bool enabled,
                                      const std::function<RoomResult<>(std::span<const std::byte>)>& write);

class BlackHoleOutput {
 public:
  // Opens the output: refuses a default device before any device call, then format, create,
  // input streams off, output streams on, the feed started, start. A failure after create
  // closes what it opened. The procedure holds the mixer weakly: once the mixer is gone it
  // writes silence.
  static RoomResult<std::unique_ptr<BlackHoleOutput>> open(DeviceID device, const RoomDefaultDevices& defaults,
                                                           std::shared_ptr<FloorMixer> mixer,
                                                           std::shared_ptr<BlackHoleDeviceIO> hardware,
                                                           std::shared_ptr<Clock> clock);
  BlackHoleOutput(const BlackHoleOutput&) = delete;
  BlackHoleOutput& operator=(const BlackHoleOutput&) = delete;
  ~BlackHoleOutput() { close(); }

  // Removes the procedure and stops the feed; once.
  void close();
  DeviceID device() const { return device_; }

 private:
  BlackHoleOutput(DeviceID device, std::shared_ptr<FloorMixer> mixer, std::shared_ptr<BlackHoleDeviceIO> hardware)
      : device_(device), mixer_(std::move(mixer)), hardware_(std::move(hardware)) {}
  RoomResult<> openSteps(std::shared_ptr<Clock> clock);

  const DeviceID device_;
  const std::shared_ptr<FloorMixer> mixer_;
  const std::shared_ptr<BlackHoleDeviceIO> hardware_;
  IOProcID io_ = 0;
};

}  // namespace mirelo
