/*
 * Plays an audio device in memory. Each device call is logged as an event name and a device, at
 * the same index of two lists, after which create, setStreamUsage and start can return an injected
 * failure. The token from create ties the steps together: setStreamUsage decodes the byte record
 * built for the procedure it is given and compares the name in it with that token. The callback
 * kept by create serves render until close drops it.
 */
#include "helpers/mirelo/selftest/output_fixture.h"

#include <atomic>
#include <cstring>

#include "helpers/mirelo/blackhole.h"

namespace mirelo::selftest {
namespace {

// Opaque to the output: only ever compared, and never the same twice in a process.
IOProcID nextToken() {
  static std::atomic<IOProcID> last{0x10'0000};
  // Incrementing first makes the first token 0x100001, so no token equals the 0 that created_
  // holds before create.
  return ++last;
}

}  // namespace

void OutputFixture::record(const char* event, DeviceID device) {
  events_.emplace_back(event);
  devices_.push_back(device);
}

RoomResult<StreamDescription> OutputFixture::streamFormat(DeviceID device) {
  record("format", device);
  return streamDescription(format);
}

RoomResult<IOProcID> OutputFixture::create(DeviceID device, Render render) {
  record("create", device);
  if (failing("create")) return roomFailure("Synthetic create failure");
  callback_ = std::move(render);
  created_ = nextToken();
  return created_;
}

RoomResult<> OutputFixture::setStreamUsage(DeviceID device, IOProcID io, StreamScope scope, bool enabled) {
  const char* event = scope == StreamScope::input ? "input-off" : "output-on";
  record(event, device);
  if (failing(event)) return roomFailure("Synthetic stream usage failure");
  const std::uint32_t streams = scope == StreamScope::input ? 2 : 3;
  return withBlackHoleStreamUsage(io, streams, enabled, [&](std::span<const std::byte> bytes) -> RoomResult<> {
    Usage usage{scope, {}, false};
    IOProcID named = 0;
    std::uint32_t count = 0;
    if (bytes.size() >= 12) {
      std::memcpy(&named, bytes.data(), sizeof named);
      std::memcpy(&count, bytes.data() + 8, sizeof count);
    }
    // The size must fit the count exactly: 3 streams need 12 + 4 * 3 = 24 bytes. Any other record
    // is still stored, with no flags and matchesIO false.
    if (bytes.size() == 12 + 4 * static_cast<std::size_t>(count)) {
      usage.flags.resize(count);
      std::memcpy(usage.flags.data(), bytes.data() + 12, 4 * static_cast<std::size_t>(count));
      // Comparing with created_ as well rejects a token from an earlier create.
      usage.matchesIO = named == io && named == created_;
    }
    usage_.push_back(std::move(usage));
    return {};
  });
}

RoomResult<> OutputFixture::start(DeviceID device, IOProcID) {
  record("start", device);
  if (failing("start")) return roomFailure("Synthetic start failure");
  return {};
}

void OutputFixture::close(DeviceID device, IOProcID) {
  record("close", device);
  callback_ = nullptr;
}

void OutputFixture::render(PCMBuffer& buffer) {
  if (callback_) callback_(buffer.buffers());
}

}  // namespace mirelo::selftest
