#pragma once
// Speech to text on this machine: PocketSphinx with its US English model, fed 16 kHz mono 16-bit
// audio. Three layers, for callers that stream and callers that hold a whole recording:
//  - Resampler16k: any rate to 16 kHz mono 16-bit (libsoxr), one stream at a time.
//  - SpeechDecoder: one PocketSphinx decoder, used from one thread at a time.
//  - Recognizer: one decoder on a thread of its own, loaded when first asked; the caller numbers
//    its utterances, and every result carries its number.
// Nothing is made up: a text is what the decoder heard, or nothing.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

struct soxr;
struct ps_decoder_s;

namespace voice {

inline constexpr double kRecognizerRate = 16'000;
// Audio waiting for the decoder beyond this much is dropped.
inline constexpr double kMostQueuedSeconds = 10;

struct RecognizerSettings {
  // Debian's pocketsphinx-en-us: the acoustic model en-us/, the language model en-us.lm.bin and
  // the dictionary cmudict-en-us.dict.
  std::filesystem::path model = "/usr/share/pocketsphinx/model/en-us";
};

class Resampler16k {
 public:
  // `inputRate` in Hz, 1 to 1,000,000.
  static core::Result<Resampler16k> make(double inputRate);
  Resampler16k(Resampler16k&& other) noexcept;
  Resampler16k& operator=(Resampler16k&& other) noexcept;
  Resampler16k(const Resampler16k&) = delete;
  Resampler16k& operator=(const Resampler16k&) = delete;
  ~Resampler16k();

  double inputRate() const { return inputRate_; }
  // Appends the converted samples to `out`; samples that are not finite count as 0, the rest
  // are clipped to full scale.
  void convert(std::span<const float> samples, std::vector<std::int16_t>& out);
  // The end of the stream: what the filter still holds.
  void flush(std::vector<std::int16_t>& out);

 private:
  Resampler16k(soxr* handle, double inputRate) : handle_(handle), inputRate_(inputRate) {}
  void drain(const float* in, std::size_t length, std::vector<std::int16_t>& out);
  soxr* handle_ = nullptr;
  double inputRate_ = 0;
};

class SpeechDecoder {
 public:
  // Fails with a sentence naming what is missing or unreadable.
  static core::Result<std::unique_ptr<SpeechDecoder>> load(const RecognizerSettings& settings);
  SpeechDecoder(const SpeechDecoder&) = delete;
  SpeechDecoder& operator=(const SpeechDecoder&) = delete;
  ~SpeechDecoder();

  struct Heard {
    bool inSpeech = false;    // the decoder's voice detector hears speech in the last audio
    std::string hypothesis;  // its best text so far; empty when none
  };
  // A new utterance; one that was open ends unheard.
  void begin();
  Heard feed(std::span<const std::int16_t> samples);
  // Ends the utterance: its final text, empty when none.
  std::string end();
  // A whole recording as one utterance.
  std::string transcribe(std::span<const std::int16_t> samples);

 private:
  explicit SpeechDecoder(ps_decoder_s* decoder) : decoder_(decoder) {}
  ps_decoder_s* decoder_ = nullptr;
  bool open_ = false;
};

class Recognizer {
 public:
  // On the recogniser's thread: the utterance's text so far, or, once, at its end (final).
  using Result = std::function<void(std::uint64_t utterance, std::string text, bool final)>;
  using Log = std::function<void(std::string_view line)>;

  explicit Recognizer(RecognizerSettings settings = {}, Log log = {});
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;
  ~Recognizer();

  // Starts loading the model on the recogniser's thread, the first time; returns at once. A
  // model that cannot be loaded is logged once and the recogniser is never ready.
  void load();
  bool ready() const;

  // Opens an utterance; any other one ends unheard. Audio goes only to the utterance begun
  // last, and not while the recogniser is not ready.
  void begin(std::uint64_t utterance, Result result);
  void append(std::uint64_t utterance, std::span<const float> samples, double rate);
  // Ends the utterance without a result: its queued audio is dropped and nothing more of it is
  // delivered.
  void cancel(std::uint64_t utterance);

 private:
  struct Job {
    enum Kind { load, begin, audio, cancel } kind;
    std::uint64_t utterance = 0;
    std::vector<float> samples;
    double rate = 0;
    Result result;
  };

  void run();
  void handle(Job& job);
  void hear(Job& job);
  void deliver(std::uint64_t utterance, std::string text, bool final);
  void dropQueuedAudio(std::uint64_t except);

  const RecognizerSettings settings_;
  const Log log_;

  mutable std::mutex mutex_;  // a leaf; never held while a result is delivered
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  double queuedSeconds_ = 0;
  std::uint64_t current_ = 0;  // the utterance begun last and not cancelled; 0 none
  bool loading_ = false;
  bool ready_ = false;
  bool stopping_ = false;
  std::thread thread_;

  // The thread's own.
  std::unique_ptr<SpeechDecoder> decoder_;
  std::unique_ptr<Resampler16k> resampler_;
  std::uint64_t active_ = 0;
  bool finished_ = false;
  bool heardSpeech_ = false;
  std::string lastText_;
  Result result_;
};

}  // namespace voice
