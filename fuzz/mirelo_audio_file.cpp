// The chair's recordings: bytes through the reader that "play" uses, as a file of their own.
// Whatever the bytes, the reader answers a recording of at least one sample or a failure.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helpers/mirelo/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("recording", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  const auto read = mirelo::readRecording("/proc/self/fd/" + std::to_string(fd));
  if (read && (read->samples.empty() || !(read->sampleRate > 0))) std::abort();
  ::close(fd);
  return 0;
}
