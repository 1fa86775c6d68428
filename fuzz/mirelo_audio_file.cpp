// The chair's recordings: bytes through the reader that "play" uses, as a file of their own,
// and through the self-test's, which also refuses rates no device runs at. Whatever the bytes,
// each answers a recording of at least one sample (at 8 to 192 kHz for the self-test's) or a
// failure.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/selftest/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("recording", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto read = mirelo::readRecording(path);
  if (read && (read->samples.empty() || !(read->sampleRate > 0))) std::abort();
  const auto checked = mirelo::selftest::Engine::readRecording(path);
  if (checked && (checked->samples.empty() || !(checked->sampleRate >= 8'000 && checked->sampleRate <= 192'000)))
    std::abort();
  if (checked.has_value() && !read.has_value()) std::abort();
  ::close(fd);
  return 0;
}
