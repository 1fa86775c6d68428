// The files the speech sidecar transcribes are anyone's: bytes through its reader, as a file of
// their own. Whatever the bytes, it answers a failure, or a rate and pieces of at most 4,096
// samples, until the end or a failure.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "helpers/selvane/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("audio", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (auto file = selvane::AudioFile::open("/proc/self/fd/" + std::to_string(fd))) {
    if (!(file->rate() > 0)) std::abort();
    std::vector<float> mono;
    for (int pieces = 0; pieces < 1'000; ++pieces) {
      auto more = file->read(mono);
      if (!more || !*more) break;
      if (mono.empty() || mono.size() > 4'096) std::abort();
    }
  }
  ::close(fd);
  return 0;
}
