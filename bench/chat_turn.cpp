// How soon a spoken reply can start, and how fast a streamed reply is read: the model's answer
// arrives as JSON lines of 3 to 6 bytes of text each, as a local model streams them.
//  - from the first content line to the first sentence handed to speech (the line reader);
//  - from the turn's start to the first sentence reaching the system voice (the whole turn
//    against a loopback stand-in of the service, which answers at once);
//  - lines handled per second over a 2,000-line reply.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.h"
#include "platform/audio_player.h"
#include "platform/speech.h"
#include "zun_agent/chat.h"
#include "zun_agent/reply_reader.h"
#include "zun_core/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns count content lines and one closing line with "done" true, so the result has count + 1
// entries.
std::vector<std::string> reply_lines(std::size_t count) {
  static const std::string words =
      "Sure thing. The meeting with the design team moves to Thursday at ten, and I have told Dana about it. ";
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The sizes repeat as 3, 4, 5, 6, which is 18 bytes per four lines; 2,000 lines therefore
    // carry 9,000 bytes of text.
    const std::size_t n = 3 + i % 4;  // 3 to 6 bytes
    std::string piece;
    // at carries the position from line to line and the modulo restarts the text at its end, so
    // the pieces join into continuous prose. The text is plain ASCII, so no cut can split a
    // character.
    for (std::size_t k = 0; k < n; ++k) piece += words[(at + k) % words.size()];
    at += n;
    lines.push_back(core::Json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}.dump());
  }
  lines.push_back(R"({"model":"m","done":true,"eval_count":2000,"eval_duration":40000000000})");
  return lines;
}

void BM_FirstSentenceFromTheFirstContentLine(benchmark::State& state) {
  const auto lines = reply_lines(200);
  for (auto _ : state) {
    bool cut = false;
    // A new reader for each round, because a reader that has already taken lines would not start
    // from the first content line. Its callback only raises the flag that ends the inner loop, so
    // later lines are not measured.
    zun_agent::ReplyReader reader({.stopped = {}, .on_text = {}, .on_piece = [&](std::string) { cut = true; }});
    for (const auto& line : lines) {
      reader.take(line);
      if (cut) break;
    }
    benchmark::DoNotOptimize(cut);
  }
  state.SetLabel("per reply, line reader only");
}
BENCHMARK(BM_FirstSentenceFromTheFirstContentLine)->Unit(benchmark::kMicrosecond);

// The local model service, answering /api/tags and streaming a fixed reply on /api/chat.
class Service {
 public:
  // The lines are built before the listening thread starts and never change afterwards, so
  // requests can read them without a lock.
  explicit Service(std::size_t lines) : lines_(reply_lines(lines)) {
    server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[{"name":"qwen3:8b"}]})", "application/json");
    });
    server_.Post("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/x-ndjson", [this](std::size_t, httplib::DataSink& sink) {
        for (const auto& line : lines_) {
          const std::string bytes = line + "\n";
          // A failed write means that the client has gone; returning false abandons the response.
          if (!sink.write(bytes.data(), bytes.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    // Many tiny writes follow one another here. Without this option the system may hold them back
    // to merge them, and that delay would be counted as part of the turn.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The thread has to end before the members its handlers use are destroyed.
  ~Service() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> lines_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The system voice as a stand-in that notes when the first sentence reaches it.
class NotingVoice final : public platform::SpeechTool {
 public:
  core::Result<std::vector<platform::SystemVoice>> voices() override {
    return std::vector<platform::SystemVoice>{{"Bench", "en_US"}};
  }
  core::ChildRequest render(std::string_view, std::string_view, std::string_view) const override {
    std::lock_guard lock(mutex_);
    // Only the first call since the last take_first sets the time; later sentences of the same
    // turn leave it alone. The members are mutable because render is const.
    if (!first_) first_ = Clock::now();
    return {.program = "/bin/true"};
  }
  // Hands over the time and clears it in one step under the lock, so the next turn notes its own
  // first sentence. It is empty when nothing was rendered.
  std::optional<Clock::time_point> take_first() {
    std::lock_guard lock(mutex_);
    return std::exchange(first_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<Clock::time_point> first_;
};

class BenchHome {
 public:
  BenchHome() {
    std::string dir = "/tmp/tolvekos-bench-XXXXXX";
    // mkdtemp fills in the X characters in place, so dir holds the real path afterwards. Stopping
    // here on failure keeps the benchmark from going on with the user's own home.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    root_ = dir;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    (void)zun_core::settings_set({{"tts", "apple"}});
  }
  ~BenchHome() { fs::remove_all(root_); }

 private:
  fs::path root_;
};

void BM_FirstSentenceFromTheTurnsStart(benchmark::State& state) {
  // Created on the first call and removed when the process exits, so repeated calls of this
  // function share one home.
  static BenchHome home;
  Service service(200);
  auto noting = std::make_shared<NotingVoice>();
  auto voice = std::make_shared<voice::Settings>();
  voice->speech = noting;
  // The player's tool, like the program that render returns, exits at once and makes no sound, so
  // the turn does not wait for playback.
  voice->player = platform::paplay_player({.tool = "/bin/true"});
  zun_agent::Settings settings;
  settings.base_url = service.url();
  settings.voice = voice;
  const core::Json args = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"speak", true}};
  const zun_agent::Emit emit = [](std::string_view, core::OrderedJson) {};
  for (auto _ : state) {
    const auto started = Clock::now();
    auto result = zun_agent::chat_speak_blocking(settings, emit, args);
    // Taken after the turn has returned, and in each round, so a time left from one turn cannot be
    // mistaken for the next one's.
    const auto first = noting->take_first();
    if (!result || !first) {
      state.SkipWithError(result ? "nothing was spoken" : result.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*first - started).count());
  }
  state.SetLabel("turn start to the first sentence at the system voice");
}
// Each round runs the whole turn, but only the span given to SetIterationTime counts, so the rest
// of the reply does not affect the figure.
BENCHMARK(BM_FirstSentenceFromTheTurnsStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LinesOfAStreamedReply(benchmark::State& state) {
  static BenchHome home;
  Service service(2000);
  zun_agent::Settings settings;
  settings.base_url = service.url();
  const core::Json args = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"streamId", "s"}};
  std::atomic<std::size_t> tokens{0};
  const zun_agent::Emit emit = [&](std::string_view, core::OrderedJson) { ++tokens; };
  for (auto _ : state) {
    auto result = zun_agent::chat_speak_blocking(settings, emit, args);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
  }
  // Counts the content lines only; the closing line of each reply is left out.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2000);
  state.SetLabel("lines per second, with a token event each");
}
BENCHMARK(BM_LinesOfAStreamedReply)->Unit(benchmark::kMillisecond);

}  // namespace
