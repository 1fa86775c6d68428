// The real program on its headless page under a stream of pipelined calls, as a client that
// writes as fast as it can while it reads: calls per second, and each reply's time from its
// call being written to its reply being read (p50, p99).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 200000;

// The program with its standard input and output on pipes, in a home folder of its own.
class Program {
 public:
  Program() {
    home_ = std::filesystem::temp_directory_path() / ("tolvekos-bench-" + std::to_string(::getpid()));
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
    std::string program = TOLVEKOS_BINARY;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + program);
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
  // The next line, without its line feed; empty at the end of output.
  std::string read_line() {
    while (true) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// The id of a reply line {"id":N,...}; -1 for other lines (events).
long reply_id(const std::string& line) {
  if (!line.starts_with("{\"id\":")) return -1;
  return std::strtol(line.c_str() + 6, nullptr, 10);
}

void pipelined(benchmark::State& state, const std::string& call) {
  for (auto _ : state) {
    Program program;
    // Started and ready: the first reply has come.
    program.write_all("{\"id\":0," + call + "}\n");
    while (reply_id(program.read_line()) != 0) {
    }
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
      program.close_input();
    });
    int replies = 0;
    while (replies < kCalls) {
      const std::string line = program.read_line();
      if (line.empty()) break;
      const long id = reply_id(line);
      if (id < 1 || id > kCalls) continue;
      received[static_cast<std::size_t>(id)] = Clock::now();
      ++replies;
    }
    writer.join();
    std::vector<double> latency_us;
    latency_us.reserve(kCalls);
    for (int id = 1; id <= kCalls; ++id)
      latency_us.push_back(std::chrono::duration<double, std::micro>(received[static_cast<std::size_t>(id)] -
                                                                       sent[static_cast<std::size_t>(id)])
                               .count());
    std::sort(latency_us.begin(), latency_us.end());
    const double seconds = std::chrono::duration<double>(*std::max_element(received.begin() + 1, received.end()) -
                                                         sent[1])
                               .count();
    state.counters["replies"] = replies;
    state.counters["calls/s"] = kCalls / seconds;
    state.counters["p50 (us)"] = latency_us[latency_us.size() / 2];
    state.counters["p99 (us)"] = latency_us[latency_us.size() * 99 / 100];
  }
}

BENCHMARK_CAPTURE(pipelined, plugin_app_version, std::string("\"cmd\":\"plugin:app|version\""))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipelined, app_log, std::string("\"cmd\":\"app_log\",\"args\":{\"line\":\"bench\"}"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
