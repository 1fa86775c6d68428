/*
 * Puts a BlackHole output into service and takes it down again, after checking that the device and
 * its format fit. Opening is a chain in which the first failing step ends the attempt, and
 * whatever was created by then is undone through close. Once started, the audio no longer passes
 * through the output object: the device calls the render closure, which asks the mixer to fill the
 * buffers. The state that ties this together is io_, where nonzero means that there is a procedure
 * to remove.
 */
#include "helpers/mirelo/blackhole.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace mirelo {

// An unset default refuses as well, since nothing then shows that the device is not that default:
// device 5 with input 3 and output 0 is refused.
bool permitsPrivateOutput(const RoomDefaultDevices& defaults, DeviceID device) {
  return device != 0 && defaults.input != 0 && defaults.output != 0 && device != defaults.input &&
         device != defaults.output;
}

RoomResult<> checked(std::int64_t status, std::string_view label) {
  if (status == 0) return {};
  return roomFailure(std::string(label) + " failed (Core Audio " + std::to_string(status) +
                     "). Check audio recording permission.");
}

RoomResult<AudioFormat> blackHoleOutputFormat(const StreamDescription& d) {
  const bool interleaved = (d.formatFlags & kFormatFlagIsNonInterleaved) == 0;
  // The mask 11 looks at bits 1, 2 and 8 and wants 1 and 8 set and 2 clear; other flags pass.
  // Without interleaving a frame covers one channel, so it is 4 bytes and not 8.
  const bool valid = d.formatID == kFormatLinearPCM && d.channelsPerFrame == 2 && d.bitsPerChannel == 32 &&
                     d.framesPerPacket == 1 && (d.formatFlags & 11) == 9 && std::isfinite(d.sampleRate) &&
                     d.sampleRate >= 8'000 && d.sampleRate <= 192'000 && d.bytesPerFrame == (interleaved ? 8u : 4u);
  if (!valid) return roomFailure(kBlackHoleFormat);
  return AudioFormat{d.sampleRate, 2, interleaved, CommonFormat::float32};
}

RoomResult<> withBlackHoleStreamUsage(IOProcID io, std::uint32_t streamCount, bool enabled,
                                      const std::function<RoomResult<>(std::span<const std::byte>)>& write) {
  if (streamCount == 0) return roomFailure(kBlackHoleNoStreams);
  // Two streams make 20 bytes: the id at 0, the count at 8, the flags at 12 and 16.
  std::vector<std::byte> record(12 + 4 * static_cast<std::size_t>(streamCount));
  std::memcpy(record.data(), &io, 8);
  std::memcpy(record.data() + 8, &streamCount, 4);
  const std::uint32_t flag = enabled ? 1 : 0;
  for (std::uint32_t i = 0; i < streamCount; ++i) std::memcpy(record.data() + 12 + 4 * i, &flag, 4);
  return write(record);
}

RoomResult<std::unique_ptr<BlackHoleOutput>> BlackHoleOutput::open(DeviceID device, const RoomDefaultDevices& defaults,
                                                                   std::shared_ptr<FloorMixer> mixer,
                                                                   std::shared_ptr<BlackHoleDeviceIO> hardware,
                                                                   std::shared_ptr<Clock> clock) {
  if (!permitsPrivateOutput(defaults, device)) return roomFailure(kBlackHoleIsDefault);
  std::unique_ptr<BlackHoleOutput> output(new BlackHoleOutput(device, std::move(mixer), std::move(hardware)));
  if (auto opened = output->openSteps(std::move(clock)); !opened) {
    // Does nothing if the failure came before a procedure existed.
    output->close();
    return std::unexpected(opened.error());
  }
  return output;
}

RoomResult<> BlackHoleOutput::openSteps(std::shared_ptr<Clock> clock) {
  const StreamDescription description = TRY(hardware_->streamFormat(device_));
  const AudioFormat format = TRY(blackHoleOutputFormat(description));
  // Neither the output nor the room: the mixer alone, weakly, so that dropping either is never
  // held up by the IO thread.
  BlackHoleDeviceIO::Render render = [mixer = std::weak_ptr<FloorMixer>(mixer_), clock](std::span<AudioBuffer> out) {
    // The lock keeps the mixer alive for the length of this block only.
    if (auto held = mixer.lock()) {
      held->renderBlackHole(out, clock->epochMS());
      return;
    }
    for (auto& buffer : out)
      if (buffer.data) std::memset(buffer.data, 0, buffer.bytes);
  };
  io_ = TRY(hardware_->create(device_, std::move(render)));
  // Zero must count as a failure, because close takes it to mean that nothing is open.
  if (io_ == 0) return roomFailure(kBlackHoleNoCallback);
  TRY(hardware_->setStreamUsage(device_, io_, StreamScope::input, false));
  TRY(hardware_->setStreamUsage(device_, io_, StreamScope::output, true));
  // The feed takes the device's own rate and starts before the device, so the first block
  // requested finds it running.
  if (auto started = mixer_->startFeed(format.sampleRate); !started) return std::unexpected(RoomError(started.error()));
  return hardware_->start(device_, io_);
}

void BlackHoleOutput::close() {
  // Makes a second close harmless, such as the destructor's after an explicit one.
  if (io_ == 0) return;
  hardware_->close(device_, io_);
  io_ = 0;
  mixer_->stopFeed();
}

}  // namespace mirelo
