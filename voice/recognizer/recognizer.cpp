/*
 * Turns float audio into text: samples are resampled to 16-bit integers, fed to a PocketSphinx
 * decoder and reported through a callback as partial texts and a final one. Callers only queue
 * jobs under the mutex; one worker thread takes them in order and alone uses the decoder, the
 * resampler and the state of the active utterance. load() has to come first, since begin() is
 * ignored before it and audio is refused until the model is ready. The utterance number ties both
 * sides together: audio and results for a number that is no longer current are dropped.
 */
#include "voice/recognizer/recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

namespace voice {
namespace {

// The library's chatter on standard error is of no use to a user; our failures say what went
// wrong themselves.
void quietLibrary() {
  // The log target belongs to the library, not to one decoder, so it is set once per process,
  // whichever thread loads first.
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

// ---- resampling

core::Result<Resampler16k> Resampler16k::make(double inputRate) {
  // The finite check is needed besides the range: NaN compares false with both bounds and would
  // slip through.
  if (!std::isfinite(inputRate) || inputRate < 1 || inputRate > 1'000'000)
    return core::fail("The audio's sample rate is out of range.");
  // Without dither: the same audio always gives the same samples, however it is cut.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_error_t error = nullptr;
  soxr_t handle = soxr_create(inputRate, kRecognizerRate, 1, &error, &io, &quality, nullptr);
  if (error || !handle) return core::fail(std::string("The audio could not be resampled: ") + (error ? error : "no resampler"));
  return Resampler16k(handle, inputRate);
}

// The source is left with a null handle, so its destructor frees nothing and the handle keeps a
// single owner.
Resampler16k::Resampler16k(Resampler16k&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), inputRate_(other.inputRate_) {}

Resampler16k& Resampler16k::operator=(Resampler16k&& other) noexcept {
  if (this != &other) {
    if (handle_) soxr_delete(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    inputRate_ = other.inputRate_;
  }
  return *this;
}

Resampler16k::~Resampler16k() {
  if (handle_) soxr_delete(handle_);
}

// A null `in` means the stream has ended. One pass makes at most 4096 samples, so a second of
// audio at 48 kHz, about 16000 samples at the output rate, takes several.
void Resampler16k::drain(const float* in, std::size_t length, std::vector<std::int16_t>& out) {
  // Room for what this input makes, plus what the filter held back before.
  std::int16_t block[4096];
  do {
    std::size_t used = 0, made = 0;
    if (soxr_process(handle_, in, length, &used, block, std::size(block), &made)) return;
    out.insert(out.end(), block, block + made);
    // `in` stays non-null when `length` reaches 0, so a further pass is not taken for the end of
    // the stream.
    if (in) {
      in += used;
      length -= used;
    }
    if (!in && made == 0) return;  // flushed
    // Nothing read and nothing made: another pass would loop forever.
    if (in && used == 0 && made == 0) return;
    // A block that was not filled shows that the filter has no more to give for now. A full one
    // may hide more, so the loop goes round again.
    if (in && length == 0 && made < std::size(block)) return;
  } while (true);
}

void Resampler16k::convert(std::span<const float> samples, std::vector<std::int16_t>& out) {
  std::vector<float> clean(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    // NaN and infinities become silence, and 1.7 becomes 1.0.
    clean[i] = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
  }
  // An empty vector may have a null data pointer, which drain would take for a flush.
  if (!clean.empty()) drain(clean.data(), clean.size(), out);
}

void Resampler16k::flush(std::vector<std::int16_t>& out) { drain(nullptr, 0, out); }

// ---- the decoder

core::Result<std::unique_ptr<SpeechDecoder>> SpeechDecoder::load(const RecognizerSettings& settings) {
  const auto hmm = settings.model / "en-us";
  const auto lm = settings.model / "en-us.lm.bin";
  const auto dict = settings.model / "cmudict-en-us.dict";
  std::error_code ec;
  // Checked first so that the error can name the missing file. With `ec` given, a path that cannot
  // be examined counts as missing instead of throwing.
  for (const auto& needed : {hmm / "mdef", lm, dict})
    if (!std::filesystem::exists(needed, ec))
      return core::fail("The speech model is incomplete: " + needed.string() + " is missing.");

  quietLibrary();
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
  if (!config) return core::fail("The speech model's settings were refused.");
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (!decoder) return core::fail("The speech model in " + settings.model.string() + " could not be loaded.");
  return std::unique_ptr<SpeechDecoder>(new SpeechDecoder(decoder));
}

SpeechDecoder::~SpeechDecoder() {
  if (open_) ps_end_utt(decoder_);
  ps_free(decoder_);
}

void SpeechDecoder::begin() {
  // An utterance left open is closed and its text dropped. If the new one cannot start, open_ is
  // false and feed and end return empty results.
  if (open_) ps_end_utt(decoder_);
  open_ = ps_start_utt(decoder_) == 0;
}

SpeechDecoder::Heard SpeechDecoder::feed(std::span<const std::int16_t> samples) {
  Heard heard;
  if (!open_) return heard;
  if (!samples.empty()) ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
  heard.inSpeech = ps_get_in_speech(decoder_) != 0;
  std::int32_t score = 0;
  if (const char* text = ps_get_hyp(decoder_, &score)) heard.hypothesis = text;
  return heard;
}

std::string SpeechDecoder::end() {
  if (!open_) return {};
  // Cleared before the call, so that even after a failed end the destructor does not end the
  // utterance a second time.
  open_ = false;
  if (ps_end_utt(decoder_) != 0) return {};
  std::int32_t score = 0;
  const char* text = ps_get_hyp(decoder_, &score);
  return text ? std::string(text) : std::string();
}

std::string SpeechDecoder::transcribe(std::span<const std::int16_t> samples) {
  begin();
  // In pieces, as the decoder's front end expects a stream.
  constexpr std::size_t kPiece = 4096;
  // 10000 samples go in as 4096, 4096 and 1808.
  for (std::size_t at = 0; at < samples.size(); at += kPiece)
    feed(samples.subspan(at, std::min(kPiece, samples.size() - at)));
  return end();
}

// ---- the threaded recogniser

Recognizer::Recognizer(RecognizerSettings settings, Log log) : settings_(std::move(settings)), log_(std::move(log)) {}

// The flag is set under the mutex so the worker cannot miss it between its check and its wait.
// Queued jobs are abandoned, but a running one, even the model load, is waited for. The join means
// this must not run on the worker thread, so not from a result callback.
Recognizer::~Recognizer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Recognizer::load() {
  std::lock_guard lock(mutex_);
  // Only the first call counts; a failed load is not tried again.
  if (loading_) return;
  loading_ = true;
  jobs_.push_back({Job::load, 0, {}, 0, {}});
  thread_ = std::thread([this] { run(); });
}

bool Recognizer::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

// The caller holds mutex_. Begin and cancel jobs stay in place; dropped audio gives its time back,
// so 4800 samples at 48000 return 0.1 seconds.
void Recognizer::dropQueuedAudio(std::uint64_t except) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->kind == Job::audio && it->utterance != except) {
      queuedSeconds_ -= static_cast<double>(it->samples.size()) / it->rate;
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  if (queuedSeconds_ < 0 || jobs_.empty()) queuedSeconds_ = 0;
}

void Recognizer::begin(std::uint64_t utterance, Result result) {
  std::lock_guard lock(mutex_);
  if (!loading_) return;
  current_ = utterance;
  dropQueuedAudio(utterance);
  // Accepted while the model is still loading, since the load job is ahead of it in the queue.
  jobs_.push_back({Job::begin, utterance, {}, 0, std::move(result)});
  changed_.notify_all();
}

void Recognizer::append(std::uint64_t utterance, std::span<const float> samples, double rate) {
  if (samples.empty() || !std::isfinite(rate) || rate < 1 || rate > 1'000'000) return;
  const double seconds = static_cast<double>(samples.size()) / rate;
  std::lock_guard lock(mutex_);
  // Number 0 means no utterance. A chunk that would pass the limit is dropped whole, so the caller
  // never waits for the decoder to catch up.
  if (!ready_ || utterance == 0 || utterance != current_ || queuedSeconds_ + seconds > kMostQueuedSeconds) return;
  queuedSeconds_ += seconds;
  jobs_.push_back({Job::audio, utterance, {samples.begin(), samples.end()}, rate, {}});
  changed_.notify_all();
}

void Recognizer::cancel(std::uint64_t utterance) {
  std::lock_guard lock(mutex_);
  if (current_ != utterance) return;
  current_ = 0;
  // No audio is queued under 0, so this drops all of it.
  dropQueuedAudio(0);
  jobs_.push_back({Job::cancel, utterance, {}, 0, {}});
  changed_.notify_all();
}

void Recognizer::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (job.kind == Job::audio) queuedSeconds_ = std::max(0.0, queuedSeconds_ - static_cast<double>(job.samples.size()) / job.rate);
    }
    // Runs without the lock, so callers can queue audio while a slow decode or the model load is
    // going on.
    handle(job);
  }
  resampler_.reset();
  decoder_.reset();
}

void Recognizer::handle(Job& job) {
  switch (job.kind) {
    case Job::load: {
      auto loaded = SpeechDecoder::load(settings_);
      // decoder_ stays null and ready_ false, so later begin jobs do nothing and audio is refused.
      if (!loaded) {
        if (log_) log_("speech recognition unavailable: " + loaded.error());
        return;
      }
      decoder_ = std::move(*loaded);
      std::lock_guard lock(mutex_);
      ready_ = true;
      return;
    }
    case Job::begin:
      if (!decoder_) return;
      decoder_->begin();
      // A fresh resampler keeps the tail of the last utterance's audio out of this one.
      resampler_.reset();
      active_ = job.utterance;
      finished_ = false;
      heardSpeech_ = false;
      lastText_.clear();
      result_ = std::move(job.result);
      return;
    case Job::audio: hear(job); return;
    case Job::cancel:
      // The number is compared so that a cancel cannot end an utterance other than its own.
      if (decoder_ && active_ == job.utterance) {
        decoder_->end();
        active_ = 0;
        result_ = nullptr;
      }
      return;
  }
}

void Recognizer::hear(Job& job) {
  if (!decoder_ || job.utterance != active_ || finished_) return;
  // A resampler serves one input rate, so a change of device rate in mid-utterance needs a new
  // one.
  if (!resampler_ || resampler_->inputRate() != job.rate) {
    auto made = Resampler16k::make(job.rate);
    if (!made) return;
    resampler_ = std::make_unique<Resampler16k>(std::move(*made));
  }
  std::vector<std::int16_t> pcm;
  resampler_->convert(job.samples, pcm);
  const SpeechDecoder::Heard heard = decoder_->feed(pcm);
  if (heard.inSpeech) heardSpeech_ = true;
  // Silence before the first speech does not count: with inSpeech false, true, true, false, only
  // the fourth chunk ends the utterance. Later audio for it is ignored through finished_.
  if (heardSpeech_ && !heard.inSpeech) {
    // The voice detector heard the speech end: that is the utterance.
    finished_ = true;
    deliver(job.utterance, decoder_->end(), true);
    return;
  }
  if (heard.hypothesis != lastText_) {
    lastText_ = heard.hypothesis;
    deliver(job.utterance, heard.hypothesis, false);
  }
}

void Recognizer::deliver(std::uint64_t utterance, std::string text, bool final) {
  {
    std::lock_guard lock(mutex_);
    // Checked again here because the utterance may have been cancelled or replaced while the
    // decoder was working.
    if (current_ != utterance) return;
  }
  // Called after the lock is released, so the callback may call begin or cancel without a
  // deadlock.
  if (result_) result_(utterance, std::move(text), final);
}

}  // namespace voice
