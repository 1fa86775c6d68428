// "listen": the default source, recognised as it is heard, until the time is up or the speech
// that began has ended.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "helpers/selvane/selvane.h"

namespace selvane {
namespace {

using Clock = std::chrono::steady_clock;

// The server converts whatever the source gives to what the decoder takes.
constexpr std::uint32_t kRate = static_cast<std::uint32_t>(voice::kRecognizerRate);
// Read in pieces of 100 ms, so the end of speech is noticed soon.
constexpr std::uint32_t kFragmentBytes = kRate / 10 * sizeof(std::int16_t);

struct FreeLoop {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct EndContext {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct EndStream {
  void operator()(pa_stream* stream) const {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};

std::string sentence(std::string_view start, int error) {
  return std::string(start) + pa_strerror(error) + ".";
}

// The default source at 16 kHz, mono, 16-bit, on a loop of our own that never waits past the
// caller's deadline: a source may deliver nothing for a long while (a monitor of a silent
// sink does).
class Microphone {
 public:
  // Fails with a sentence for the user.
  static core::Result<Microphone> open(const Settings& settings) {
    Microphone mic;
    mic.loop_.reset(pa_mainloop_new());
    if (!mic.loop_) return core::fail("The sound system could not be started.");
    mic.context_.reset(pa_context_new(pa_mainloop_get_api(mic.loop_.get()), "Selvane"));
    if (!mic.context_) return core::fail("The sound system could not be started.");
    const auto until = Clock::now() + settings.connect_limit;

    const char* server = settings.server.empty() ? nullptr : settings.server.c_str();
    if (pa_context_connect(mic.context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return core::fail(sentence("No sound server: ", pa_context_errno(mic.context_.get())));
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(mic.context_.get());
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return core::fail(sentence("No sound server: ", pa_context_errno(mic.context_.get())));
      if (Clock::now() >= until || !mic.turn(until)) return core::fail("No sound server: it did not answer.");
    }

    const pa_sample_spec sample{.format = PA_SAMPLE_S16LE, .rate = kRate, .channels = 1};
    mic.stream_.reset(pa_stream_new(mic.context_.get(), "listen", &sample, nullptr));
    if (!mic.stream_) return core::fail(sentence("No microphone: ", pa_context_errno(mic.context_.get())));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(mic.stream_.get(), nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return core::fail(sentence("No microphone: ", pa_context_errno(mic.context_.get())));
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(mic.stream_.get());
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return core::fail(sentence("No microphone: ", pa_context_errno(mic.context_.get())));
      if (Clock::now() >= until || !mic.turn(until)) return core::fail("No microphone: the sound server did not open it.");
    }
    return mic;
  }

  // Appends what the source has given, waiting for it until `deadline` at most.
  core::Status read(Clock::time_point deadline, std::vector<std::int16_t>& out) {
    for (;;) {
      const std::size_t before = out.size();
      if (!take(out)) return core::fail(sentence("The microphone stopped: ", pa_context_errno(context_.get())));
      if (out.size() > before || Clock::now() >= deadline) return {};
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get())))
        return core::fail(sentence("The microphone stopped: ", pa_context_errno(context_.get())));
      if (!turn(deadline)) return core::fail("The microphone stopped: the sound server went away.");
    }
  }

 private:
  Microphone() = default;

  // One turn of the loop, waiting at most until `deadline`.
  bool turn(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    return pa_mainloop_prepare(loop_.get(), timeout) >= 0 && pa_mainloop_poll(loop_.get()) >= 0 &&
           pa_mainloop_dispatch(loop_.get()) >= 0;
  }

  // Everything readable now; a hole in the stream counts as silence.
  bool take(std::vector<std::int16_t>& out) {
    while (pa_stream_readable_size(stream_.get()) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) return false;
      if (bytes == 0) break;
      const std::size_t samples = bytes / sizeof(std::int16_t);
      if (data) {
        const auto* pcm = static_cast<const std::int16_t*>(data);
        out.insert(out.end(), pcm, pcm + samples);
      } else {
        out.insert(out.end(), samples, 0);
      }
      if (pa_stream_drop(stream_.get()) < 0) return false;
    }
    return true;
  }

  // Declared in this order so the stream goes before its context, and both before the loop.
  std::unique_ptr<pa_mainloop, FreeLoop> loop_;
  std::unique_ptr<pa_context, EndContext> context_;
  std::unique_ptr<pa_stream, EndStream> stream_;
};

Reply answer(core::OrderedJson reply) {
  const bool ok = reply["ok"].get<bool>();
  return {.status = ok ? 0 : 1, .out = core::dump_compact(reply) + "\n"};
}

Reply failure(std::string_view error, std::string_view detail) {
  core::OrderedJson reply;
  reply["ok"] = false;
  reply["text"] = "";
  reply["error"] = error;
  reply["detail"] = detail;
  return answer(std::move(reply));
}

}  // namespace

Reply listen(const Settings& settings, std::uint64_t seconds) {
  auto decoder = voice::SpeechDecoder::load(settings.recognizer);
  if (!decoder) return failure("speech-permission", "Speech recognition is unavailable. " + decoder.error());
  auto mic = Microphone::open(settings);
  if (!mic) return failure("no-input-device", mic.error());

  const auto until = Clock::now() + std::chrono::seconds(std::min(seconds, kLongestListen));
  (*decoder)->begin();
  bool began = false;
  std::vector<std::int16_t> heard;
  while (Clock::now() < until) {
    heard.clear();
    if (auto read = mic->read(until, heard); !read) return failure("no-input-device", read.error());
    if (heard.empty()) continue;
    const auto state = (*decoder)->feed(heard);
    if (state.inSpeech)
      began = true;
    else if (began)
      break;  // the speech that began has ended
  }
  core::OrderedJson reply;
  reply["ok"] = true;
  reply["text"] = core::trim((*decoder)->end());
  return answer(std::move(reply));
}

}  // namespace selvane
