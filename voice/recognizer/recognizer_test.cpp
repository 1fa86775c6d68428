// The recogniser with Debian's real model, on speech that espeak-ng renders at test time.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/process.h"
#include "tests/support/env.h"
#include "voice/recognizer/recognizer.h"

namespace voice {
namespace {

using namespace std::chrono_literals;

// A short sentence the model gets from espeak-ng's US voice, and the words it finds in it: it
// hears "two three far". espeak-ng's voice is far from the voices the model learnt from ("Open
// the door." comes out as "the ah"), so only these words are asserted.
constexpr const char* kSentence = "two three four";
const std::vector<std::string> kWords = {"two", "three"};

struct Speech {
  std::vector<float> samples;
  double rate = 0;
};

// Renders `text` to a WAV in `folder` and reads it back as one channel. googletest's ASSERT macros
// need a function returning void, so failures here are recorded and the function goes on; when the
// file cannot be opened the caller gets no samples and a rate of 0.
Speech speak(const std::filesystem::path& folder, const std::string& text) {
  const auto wav = folder / "speech.wav";
  auto made = core::run_process({.program = "/usr/bin/espeak-ng", .args = {"-v", "en-us", "-w", wav.string(), text},
                                 .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(made && made->success());
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  Speech speech;
  if (!file) {
    ADD_FAILURE() << "espeak-ng wrote no WAV";
    return speech;
  }
  speech.rate = info.samplerate;
  // sf_readf_float counts frames, not single values, so the buffer needs frames times channels:
  // 100 stereo frames fill 200 floats.
  std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  // The channels are interleaved, so stepping by their number keeps the first one: indices 0, 2, 4
  // and so on for stereo.
  for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(info.channels)) speech.samples.push_back(frames[i]);
  return speech;
}

// Looks for each word as a substring, in no set order, so "two three far" passes.
bool hasWords(const std::string& text) {
  for (const auto& word : kWords)
    if (text.find(word) == std::string::npos) return false;
  return true;
}

class RecognizerTest : public testsupport::IsolatedTest {};

TEST_F(RecognizerTest, TheDecoderHearsASentence) {
  auto decoder = SpeechDecoder::load({});
  ASSERT_TRUE(decoder) << decoder.error();
  const Speech speech = speak(env.root(), kSentence);
  auto resampler = Resampler16k::make(speech.rate);
  ASSERT_TRUE(resampler);
  std::vector<std::int16_t> pcm;
  resampler->convert(speech.samples, pcm);
  resampler->flush(pcm);
  // The count is right only after the flush, which adds what the filter held back. One second at
  // 22,050 Hz should give 16,000 samples; the 64 allowed either way are 4 ms.
  EXPECT_NEAR(static_cast<double>(pcm.size()), static_cast<double>(speech.samples.size()) * 16'000 / speech.rate, 64);
  const std::string heard = (*decoder)->transcribe(pcm);
  EXPECT_TRUE(hasWords(heard)) << "heard: " << heard;
  // Silence is no words, not made-up ones.
  EXPECT_EQ((*decoder)->transcribe(std::vector<std::int16_t>(16'000, 0)), "");
}

// The same tone goes through two resamplers, once in a single call and once in blocks. Filter
// state lost between calls would make the outputs differ.
TEST_F(RecognizerTest, AStreamIsResampledWithoutSeamsAndBadSamplesAreSilence) {
  auto whole = Resampler16k::make(48'000);
  auto pieces = Resampler16k::make(48'000);
  ASSERT_TRUE(whole && pieces);
  std::vector<float> tone(48'000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  std::vector<std::int16_t> a, b;
  whole->convert(tone, a);
  whole->flush(a);
  // 48,000 is no multiple of 512: 93 full blocks cover 47,616 samples and the last one holds 384,
  // hence the min.
  for (std::size_t at = 0; at < tone.size(); at += 512)
    pieces->convert(std::span(tone).subspan(at, std::min<std::size_t>(512, tone.size() - at)), b);
  pieces->flush(b);
  EXPECT_EQ(a, b);
  EXPECT_NEAR(static_cast<double>(a.size()), 16'000, 16);

  auto bad = Resampler16k::make(16'000);
  std::vector<std::int16_t> out;
  bad->convert(std::vector<float>(4'000, std::nanf("")), out);
  bad->flush(out);
  for (const auto sample : out) ASSERT_EQ(sample, 0);
  EXPECT_FALSE(Resampler16k::make(0));
}

// The recogniser's results, as they arrive on its thread.
class Results {
 public:
  // The function keeps a pointer to this object, so the object must outlive any recogniser that
  // may still call it.
  Recognizer::Result handler() {
    return [this](std::uint64_t utterance, std::string text, bool final) {
      std::lock_guard lock(mutex_);
      seen_.push_back({utterance, std::move(text), final});
      changed_.notify_all();
    };
  }
  struct Result {
    std::uint64_t utterance;
    std::string text;
    bool final;
  };
  // Waits for the utterance's final result, or gives nothing once `limit` has passed. The
  // predicate is tested before the first wait, so a result that came earlier is found at once.
  std::optional<Result> final(std::uint64_t utterance, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Result> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& r : seen_)
        if (r.utterance == utterance && r.final) found = r;
      return found.has_value();
    });
    return found;
  }
  // A copy taken under the lock, in order of arrival, so the caller can read it while more results
  // come in and its last element is the newest.
  std::vector<Result> of(std::uint64_t utterance) {
    std::lock_guard lock(mutex_);
    std::vector<Result> out;
    for (const auto& r : seen_)
      if (r.utterance == utterance) out.push_back(r);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> seen_;
};

// load() returns before the model is there, so this polls. After 30 seconds it gives up without a
// failure, and the caller has to check ready() itself.
void waitReady(Recognizer& recognizer) {
  for (auto until = std::chrono::steady_clock::now() + 30s; !recognizer.ready() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
}

// Sends the audio in blocks of a tenth of a second, 2,205 samples at 22,050 Hz. `rate` must be at
// least 10, or the block is 0 and the loop never advances. There is no pause between blocks, so
// much of the recording can be queued at once and has to stay below kMostQueuedSeconds.
void feed(Recognizer& recognizer, std::uint64_t utterance, std::span<const float> samples, double rate) {
  const auto block = static_cast<std::size_t>(rate / 10);
  for (std::size_t at = 0; at < samples.size(); at += block)
    recognizer.append(utterance, samples.subspan(at, std::min(block, samples.size() - at)), rate);
}

TEST_F(RecognizerTest, UtterancesEndWhenTheSpeechDoesAndACancelledOneSaysNothing) {
  Speech speech = speak(env.root(), kSentence);
  // Recognizer has no call that ends an utterance with a result; the final text has to come from
  // speech giving way to silence. These 1.5 seconds supply that silence.
  speech.samples.insert(speech.samples.end(), static_cast<std::size_t>(speech.rate * 1.5), 0.0f);
  // Declared before the recogniser and so destroyed after it, because the handlers point into it.
  Results results;
  Recognizer recognizer;
  recognizer.append(1, speech.samples, speech.rate);  // not loaded yet: dropped
  recognizer.load();
  waitReady(recognizer);
  ASSERT_TRUE(recognizer.ready());

  recognizer.begin(1, results.handler());
  feed(recognizer, 1, speech.samples, speech.rate);
  const auto final = results.final(1, 30s);
  ASSERT_TRUE(final);
  EXPECT_TRUE(hasWords(final->text)) << "heard: " << final->text;
  const auto all = results.of(1);
  EXPECT_GT(all.size(), 1u);  // partial texts came first
  EXPECT_TRUE(all.back().final);

  recognizer.begin(2, results.handler());
  // A third of the speech goes in before the cancel and the rest after it, under the same number,
  // so both queued audio and late audio of a cancelled utterance are covered.
  const std::size_t part = speech.samples.size() / 3;
  feed(recognizer, 2, std::span(speech.samples).first(part), speech.rate);
  recognizer.cancel(2);
  feed(recognizer, 2, std::span(speech.samples).subspan(part), speech.rate);
  recognizer.begin(3, results.handler());
  feed(recognizer, 3, speech.samples, speech.rate);
  ASSERT_TRUE(results.final(3, 30s));
  // Partial texts of 2 may have been delivered before the cancel, so only a final one is an error.
  // Waiting for 3 to finish first gives a stray final time to show up.
  for (const auto& r : results.of(2)) EXPECT_FALSE(r.final) << r.text;
}

TEST_F(RecognizerTest, WithoutItsModelItSaysSoOnceAndIsNeverReady) {
  // Both live outside the inner block so that they outlast the recogniser, whose log function
  // refers to them.
  std::vector<std::string> logged;
  std::mutex mutex;
  {
    Recognizer recognizer({.model = env.root() / "empty"}, [&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    });
    recognizer.load();
    recognizer.load();
    // The lock is taken anew on each pass and let go at its end, so the logging thread can get in
    // between.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      std::lock_guard lock(mutex);
      if (!logged.empty()) break;
    }
    EXPECT_FALSE(recognizer.ready());
  }
  // Counted only after the recogniser is gone, so a second line logged by the second load() before
  // then would show.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("speech recognition unavailable: The speech model is incomplete:")) << logged[0];
}

}  // namespace
}  // namespace voice
