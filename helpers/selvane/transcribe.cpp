// "transcribe": the file's audio recognised as it is read.

#include <vector>

#include "core/text.h"
#include "helpers/selvane/audio_file.h"
#include "helpers/selvane/selvane.h"

namespace selvane {

// A failed open, load, resampler setup or read ends the call with that error, and text already
// recognised is dropped.
core::Result<std::string> transcribe(const Settings& settings, const std::filesystem::path& path) {
  AudioFile file = TRY(AudioFile::open(path));
  auto decoder = TRY(voice::SpeechDecoder::load(settings.recognizer));
  auto resampler = TRY(voice::Resampler16k::make(file.rate()));
  std::vector<float> mono;
  std::vector<std::int16_t> pcm;
  decoder->begin();
  while (TRY(file.read(mono))) {
    pcm.clear();
    resampler.convert(mono, pcm);
    decoder->feed(pcm);
  }
  // The resampler may still hold samples after the last read; they must reach the decoder before
  // end(), or the last sounds are lost.
  pcm.clear();
  resampler.flush(pcm);
  decoder->feed(pcm);
  return std::string(core::trim(decoder->end()));
}

}  // namespace selvane
