// The real program on its headless page under a stream of pipelined calls, as a client that
// writes as fast as it can while it reads: calls per second, each reply's time from its call
// being written to its reply being read (p50, p99), and the program's peak resident memory.
// With BENCH_BASELINE_PROGRAM naming another build of the program, each round runs both in
// turn (the order alternating) and the figures are medians of BENCH_ROUNDS rounds (5).
//
// Then where a call's time goes, stage by stage, in process: the reader's parse of a line,
// the hop of parsed lines to the main thread, the route through the shell and the command
// table to the reply, and the writer's share of one reply line.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/context.h"
#include "core/main_queue.h"
#include "core/text.h"
#include "dispatch/router.h"
#include "log/log.h"
#include "shell/app.h"
#include "shell/headless/headless.h"
#include "shell/headless/request.h"
#include "shell/testing/test_backend.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 200000;

const std::string kVersionCall = "\"cmd\":\"plugin:app|version\"";
const std::string kLogCall = "\"cmd\":\"app_log\",\"args\":{\"line\":\"bench\"}";

// The program with its standard input and output on pipes, in a home folder of its own.
class Program {
 public:
  explicit Program(const std::string& program) {
    static int serial = 0;
    home_ = std::filesystem::temp_directory_path() /
            ("tolvekos-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(home_);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + path);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (in_ >= 0) ::close(in_);
    ::close(out_);
    int status;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(home_);
  }

  void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("writing to the program failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  // The next line, without its line feed; empty at the end of output. Valid until the next
  // call. The client must not be the slowest part: lines are cut out of the buffer in place.
  std::string_view read_line() {
    while (true) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string_view line(buffer_.data() + start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return line;
      }
      scanned_ = buffer_.size();
      if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The program's largest resident size so far, in MiB.
  double peak_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
  }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // searched for a line feed up to here
};

// The id of a reply line {"id":N,...}; -1 for other lines (events).
long reply_id(std::string_view line) {
  if (!line.starts_with("{\"id\":")) return -1;
  long id = 0;
  for (char c : line.substr(6)) {
    if (c < '0' || c > '9') break;
    id = id * 10 + (c - '0');
  }
  return id;
}

struct Run {
  double calls_per_second = 0, p50_us = 0, p99_us = 0, peak_mib = 0;
  int replies = 0;
};

Run pipelined_once(const std::string& program_path, const std::string& call) {
  Program program(program_path);
  // Started and ready: the first reply has come.
  program.write_all("{\"id\":0," + call + "}\n");
  for (std::string_view line = program.read_line(); reply_id(line) != 0; line = program.read_line())
    if (line.empty()) throw std::runtime_error(program_path + " ended before its first reply");
  std::vector<Clock::time_point> sent(kCalls + 1), received(kCalls + 1);
  std::thread writer([&] {
    std::string batch;
    int first = 1;
    for (int id = 1; id <= kCalls; ++id) {
      batch += "{\"id\":" + std::to_string(id) + "," + call + "}\n";
      if (batch.size() >= 16384 || id == kCalls) {
        const auto now = Clock::now();
        for (int i = first; i <= id; ++i) sent[static_cast<std::size_t>(i)] = now;
        program.write_all(batch);
        batch.clear();
        first = id + 1;
      }
    }
  });
  Run run;
  while (run.replies < kCalls) {
    const std::string_view line = program.read_line();
    if (line.empty()) break;
    const long id = reply_id(line);
    if (id < 1 || id > kCalls) continue;
    received[static_cast<std::size_t>(id)] = Clock::now();
    ++run.replies;
  }
  writer.join();
  run.peak_mib = program.peak_mib();
  program.close_input();
  std::vector<double> latency_us;
  latency_us.reserve(kCalls);
  for (int id = 1; id <= kCalls; ++id)
    latency_us.push_back(std::chrono::duration<double, std::micro>(received[static_cast<std::size_t>(id)] -
                                                                     sent[static_cast<std::size_t>(id)])
                             .count());
  std::sort(latency_us.begin(), latency_us.end());
  const double seconds =
      std::chrono::duration<double>(*std::max_element(received.begin() + 1, received.end()) - sent[1]).count();
  run.calls_per_second = kCalls / seconds;
  run.p50_us = latency_us[latency_us.size() / 2];
  run.p99_us = latency_us[latency_us.size() * 99 / 100];
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

void pipelined(benchmark::State& state, const std::string& call) {
  const char* baseline = std::getenv("BENCH_BASELINE_PROGRAM");
  const char* rounds_text = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : (baseline ? 5 : 1);
  for (auto _ : state) {
    state.counters["load"] = load_average();
    std::vector<Run> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      // Alternating which goes first, so that neither always meets a warmer machine.
      if (baseline && round % 2 == 1) theirs.push_back(pipelined_once(baseline, call));
      ours.push_back(pipelined_once(TOLVEKOS_BINARY, call));
      if (baseline && round % 2 == 0) theirs.push_back(pipelined_once(baseline, call));
    }
    auto med = [](const std::vector<Run>& runs, double Run::*field) {
      std::vector<double> values;
      for (const Run& r : runs) values.push_back(r.*field);
      return median(values);
    };
    int replies = kCalls;
    for (const Run& r : ours) replies = std::min(replies, r.replies);
    state.counters["replies"] = replies;
    state.counters["calls/s"] = med(ours, &Run::calls_per_second);
    state.counters["p50 (us)"] = med(ours, &Run::p50_us);
    state.counters["p99 (us)"] = med(ours, &Run::p99_us);
    state.counters["peak MiB"] = med(ours, &Run::peak_mib);
    if (baseline) {
      state.counters["base calls/s"] = med(theirs, &Run::calls_per_second);
      state.counters["base p50 (us)"] = med(theirs, &Run::p50_us);
      state.counters["base peak MiB"] = med(theirs, &Run::peak_mib);
      state.counters["speed-up"] = med(ours, &Run::calls_per_second) / med(theirs, &Run::calls_per_second);
    }
  }
}

BENCHMARK_CAPTURE(pipelined, plugin_app_version, kVersionCall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipelined, app_log, kLogCall)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the stages, in process ---------------------------------------------------------------

std::string line_of(int id, const std::string& call) { return "{\"id\":" + std::to_string(id) + "," + call + "}"; }

// The reader's share: one line read into a request for the main thread.
void stage_parse(benchmark::State& state, const std::string& call) {
  const std::string line = line_of(123456, call);
  for (auto _ : state) {
    auto request = shell::headless::read_request(line);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK_CAPTURE(stage_parse, plugin_app_version, kVersionCall);
BENCHMARK_CAPTURE(stage_parse, app_log, kLogCall);

// The hop: parsed requests handed from the reader's thread to the main thread in batches, as
// the headless page does, and dropped there; 64 batches of 1024 per iteration.
void stage_hop(benchmark::State& state) {
  constexpr std::size_t kBatch = 1024, kBatches = 64;
  const auto parsed = shell::headless::read_request(line_of(1, kVersionCall));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<shell::headless::Request>> batches(kBatches, std::vector<shell::headless::Request>(kBatch, parsed));
    core::MainQueue queue;
    queue.bind_current_thread();
    state.ResumeTiming();
    std::thread reader([&] {
      for (auto& batch : batches) {
        queue.post([batch = std::make_shared<std::vector<shell::headless::Request>>(std::move(batch))] {
          benchmark::DoNotOptimize(batch->data());
        });
      }
      queue.post([&queue] { queue.stop(); });
    });
    queue.run_until_stopped();
    reader.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kBatches));
}
BENCHMARK(stage_hop)->UseRealTime();

// The application's "app_log" as its row does it (app/ is not reachable from here): the line
// cut to 600 characters, tagged "[ui] ", through the log's one writer.
bool log_line(const std::string& line) {
  applog::app_log_line("[ui] " + std::string(core::cut_scalars(line, 600)));
  return true;
}

// The program's shell with a router, the calls' tasks on the process-wide runtime.
struct Shell {
  core::MainQueue queue;
  std::filesystem::path home;
  std::optional<shell::App> app;
  std::shared_ptr<shell::WebView> main;

  Shell() {
    home = std::filesystem::temp_directory_path() / ("tolvekos-bench-stage-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    std::vector<dispatch::Command> rows;
    rows.push_back(dispatch::command("app_log", &log_line, dispatch::arg<std::string>("line")));
    auto router = std::make_shared<const dispatch::Router>(std::move(rows));
    shell::Builder builder(config::build_context(config::frontend_assets()));
    builder.main_queue(queue);
    builder.invoke_handler([router](shell::AppHandle& a, shell::Invoke& c) { return router->handle(a, c); });
    app.emplace(std::move(*builder.build(std::make_unique<shelltest::TestBackend>(std::make_shared<shelltest::Recorded>()))));
    shell::WindowRequest window_request;
    window_request.label = "main";
    window_request.url = std::string(shell::kLocalOrigin) + "/index.html";
    main = *app->handle().create_window(window_request);
  }
  ~Shell() {
    app.reset();
    std::filesystem::remove_all(home);
  }
};

// The route: a parsed call through the shell's admission, the router or the shell's own
// commands, the command and its reply, answered to a counter; 1024 calls in flight at a time.
void stage_route(benchmark::State& state, const std::string& call) {
  constexpr int kInFlight = 1024;
  Shell shell;
  const auto parsed = shell::headless::read_call(line_of(1, call));
  if (!parsed) return state.SkipWithError("the call does not read");
  std::atomic<std::int64_t> replied{0};
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kInFlight; ++i) {
      shell.app->handle().dispatch(shell::Invoke{parsed->cmd, parsed->args, false, shell.main, shell::Origin{},
                                                 shell::Reply([&replied](bool ok, core::OrderedJson v) {
                                                   benchmark::DoNotOptimize(v);
                                                   replied.fetch_add(ok ? 1 : 0);
                                                   replied.notify_one();
                                                 })});
    }
    sent += kInFlight;
    for (auto seen = replied.load(); seen < sent; seen = replied.load()) replied.wait(seen);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK_CAPTURE(stage_route, plugin_app_version, kVersionCall)->UseRealTime();
BENCHMARK_CAPTURE(stage_route, app_log, kLogCall)->UseRealTime();

// The writer's share of a line (here an event's, which takes the same way as a reply's):
// formatted, queued and written to /dev/null by the headless page's writer thread, 1024
// lines per iteration.
void stage_write(benchmark::State& state) {
  constexpr int kLines = 1024;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto window = std::make_shared<shell::Window>("main", shell::WindowState{});
  const shell::WebView view("main", window, std::string(shell::kLocalOrigin) + "/index.html");
  const shell::Event event{"bench", core::OrderedJson("0.1.37")};
  std::int64_t lines = 0;
  for (auto _ : state) {
    shell::HeadlessBackend backend(none, null);
    for (int i = 0; i < kLines; ++i) backend.deliver_event(view, event);
    lines += kLines;
  }  // each backend's end waits until all of its lines are written
  ::close(null);
  ::close(none);
  state.SetItemsProcessed(lines);
}
BENCHMARK(stage_write)->Name("stage_write/event_line")->UseRealTime();

}  // namespace
