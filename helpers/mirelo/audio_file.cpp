/*
 * Loads a recording into memory as mono float samples. The path is vetted through a plain
 * descriptor, which libsndfile then reads from; the header's figures are checked, and a loop keeps
 * the first channel of each decoded chunk. SoundFiles just forwards to readRecording, so both
 * routes give the same result.
 */
#include "helpers/mirelo/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/unique_fd.h"

namespace mirelo {
namespace {

constexpr sf_count_t kChunkFrames = 4096;

struct CloseSound {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

class SoundFiles final : public AudioFiles {
 public:
  RoomResult<Recording> read(const std::string& path) override { return readRecording(path); }
};

}  // namespace

RoomResult<Recording> readRecording(const std::string& path) {
  if (path.empty()) return otherFailure("no recording named");
  // Non-blocking, so that opening a FIFO with no writer returns at once; the check below then
  // refuses it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return otherFailure(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return otherFailure(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return otherFailure(path + ": not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // the non-blocking bit is cleared.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return otherFailure(path + ": " + std::strerror(errno));

  SF_INFO info{};
  // The descriptor stays ours, closed after the file.
  std::unique_ptr<SNDFILE, CloseSound> file(sf_open_fd(fd.get(), SFM_READ, &info, SF_FALSE));
  // With no handle to ask, a null argument makes libsndfile report the failed open.
  if (!file) return otherFailure(path + ": " + sf_strerror(nullptr));
  if (info.frames <= 0 || info.frames >= kLongestRecording || info.channels <= 0 || info.samplerate <= 0 ||
      info.samplerate > 1'000'000)
    return roomFailure(kRecordingInvalid);

  Recording recording;
  recording.sampleRate = info.samplerate;
  recording.samples.reserve(static_cast<std::size_t>(info.frames));
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * channels);
  for (;;) {
    // Counts frames, not floats: 4096 stereo frames fill 8192 floats, and the copy below takes
    // indexes 0, 2, 4 and so on.
    const sf_count_t got = sf_readf_float(file.get(), chunk.data(), kChunkFrames);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) recording.samples.push_back(chunk[static_cast<std::size_t>(i) * channels]);
  }
  // Zero frames can mean the end or a decoding error; only the handle's error tells them apart.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return otherFailure(path + ": " + sf_strerror(file.get()));
  // The header may promise frames that the data does not deliver.
  if (recording.samples.empty()) return roomFailure(kRecordingInvalid);
  return recording;
}

std::shared_ptr<AudioFiles> soundFiles() { return std::make_shared<SoundFiles>(); }

}  // namespace mirelo
