/*
 * open() checks the file on its descriptor before libsndfile sees it, then sizes one buffer that
 * read() reuses for each piece. The caller repeats read() until it gives false; the position in
 * the file is kept by the libsndfile handle.
 */
#include "helpers/selvane/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/os_error.h"
#include "core/text.h"
#include "helpers/selvane/selvane.h"

namespace selvane {
namespace {

constexpr sf_count_t kPieceFrames = 4096;

}  // namespace

core::Result<AudioFile> AudioFile::open(const std::filesystem::path& path) {
  AudioFile file;
  file.name_ = core::quote_for_log(path.string());
  auto refused = [&](std::string_view why) { return core::fail(file.name_ + ": " + std::string(why)); };

  // Opened without blocking, so that a FIFO with no writer cannot hold us.
  file.fd_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.fd_) return refused(core::os_error_text(errno));
  struct stat st {};
  // Asked of the descriptor, not the path, so the checks hold for the file opened even if the path
  // is replaced meanwhile.
  if (::fstat(file.fd_.get(), &st) != 0) return refused(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kLargestFile) return refused("larger than 256 MiB");
  const int flags = ::fcntl(file.fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return refused(core::os_error_text(errno));

  SF_INFO info{};
  // SF_FALSE leaves the descriptor to fd_, so sf_close does not close it a second time.
  file.sound_.reset(sf_open_fd(file.fd_.get(), SFM_READ, &info, SF_FALSE));
  // There is no handle after a failed open; null asks for the library's last such error.
  if (!file.sound_) return refused(core::trim(sf_strerror(nullptr)));
  // A positive rate also keeps the division below from dividing by zero.
  if (info.channels <= 0 || info.samplerate <= 0 || info.samplerate > 1'000'000 || info.frames < 0)
    return refused("not audio that can be read");
  if (static_cast<double>(info.frames) / info.samplerate > kLongestFile) return refused("longer than one hour");
  file.rate_ = info.samplerate;
  file.channels_ = static_cast<std::size_t>(info.channels);
  // Samples are interleaved: stereo needs 4096 * 2 = 8192 floats.
  file.frames_.resize(static_cast<std::size_t>(kPieceFrames) * file.channels_);
  return file;
}

core::Result<bool> AudioFile::read(std::vector<float>& mono) {
  mono.clear();
  const sf_count_t got = sf_readf_float(sound_.get(), frames_.data(), kPieceFrames);
  // Checked before the count, so a decoding error is not taken for the end of the file.
  if (sf_error(sound_.get()) != SF_ERR_NO_ERROR) return core::fail(name_ + ": " + std::string(core::trim(sf_strerror(sound_.get()))));
  if (got <= 0) return false;
  mono.resize(static_cast<std::size_t>(got));
  for (std::size_t frame = 0; frame < mono.size(); ++frame) {
    float sum = 0;
    // The mean, not the sum, keeps the mix within the channels' range: 0.5 and -0.1 give 0.2.
    for (std::size_t c = 0; c < channels_; ++c) sum += frames_[frame * channels_ + c];
    mono[frame] = sum / static_cast<float>(channels_);
  }
  return true;
}

}  // namespace selvane
