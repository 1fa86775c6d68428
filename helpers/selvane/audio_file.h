#pragma once
// An audio file for "transcribe": any format libsndfile reads, mixed to mono and read in
// pieces at the file's own rate, so memory does not grow with the file. Only a regular file is
// opened (a FIFO would hold us), and its size and length are checked before anything is
// decoded.

#include <sndfile.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace selvane {

class AudioFile {
 public:
  // Fails with a one-line reason that names the file: it cannot be opened, is no regular file,
  // is over kLargestFile bytes or kLongestFile seconds, or is not audio libsndfile reads.
  static core::Result<AudioFile> open(const std::filesystem::path& path);

  double rate() const { return rate_; }
  // The next piece, mixed to mono, replacing `mono`'s contents: false at the end. A read
  // error fails as open does.
  core::Result<bool> read(std::vector<float>& mono);

 private:
  struct CloseSound {
    void operator()(SNDFILE* sound) const { sf_close(sound); }
  };
  AudioFile() = default;

  std::string name_;
  core::UniqueFd fd_;  // closed after the sound that reads it
  std::unique_ptr<SNDFILE, CloseSound> sound_;
  double rate_ = 0;
  std::size_t channels_ = 0;
  std::vector<float> frames_;
};

}  // namespace selvane
