#include "tests/support/sound_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

SoundServer::SoundServer(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path socket = folder_ / "native";
  std::ofstream(folder_ / "default.pa") << "load-module module-native-protocol-unix socket=" << socket.string()
                                        << " auth-anonymous=1\n"
                                        << "load-module module-null-sink sink_name=test_sink\n"
                                        << "set-default-sink test_sink\n";
  auto server = core::ChildProcess::start({.program = "/usr/bin/pulseaudio",
                                           .args = {"-n", "-F", (folder_ / "default.pa").string(), "--daemonize=no",
                                                    "--exit-idle-time=-1", "--log-target=stderr"},
                                           .env_changes = {{"HOME", folder_.string()},
                                                           {"XDG_RUNTIME_DIR", folder_.string()},
                                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}});
  if (!server) throw std::runtime_error("SoundServer: " + server.error());
  server_ = std::move(*server);
  address_ = "unix:" + socket.string();

  // The socket appears once the server accepts clients; a client call then proves it answers.
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::exists(socket, ec)) {
      auto info = core::run_process({.program = "/usr/bin/pactl",
                                     .args = {"--server", address_, "info"},
                                     .timeout = std::chrono::seconds(5)});
      up = info && info->success();
    }
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) throw std::runtime_error("SoundServer: pulseaudio did not come up in " + folder_.string());
  if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
  ::setenv("PULSE_SERVER", address_.c_str(), 1);
}

SoundServer::~SoundServer() {
  if (saved_)
    ::setenv("PULSE_SERVER", saved_->c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  if (server_) {
    server_->kill();
    server_->wait();
  }
}

SinkRecorder::SinkRecorder(const SoundServer& server) : file_(server.folder() / "monitor.raw") {
  auto parec = core::ChildProcess::start({.program = "/usr/bin/parec",
                                          .args = {"--server", server.address(), "--device=test_sink.monitor",
                                                   "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                                   "--latency-msec=20", file_.string()}});
  if (!parec) throw std::runtime_error("SinkRecorder: " + parec.error());
  parec_ = std::move(*parec);
  reader_ = std::thread([this] { read_loop(); });
}

SinkRecorder::~SinkRecorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_.join();
  parec_->kill();
  parec_->wait();
}

void SinkRecorder::read_loop() {
  constexpr std::size_t kBlockBytes = 800 * 2;  // 50 ms of 16-bit samples at 16 kHz
  std::ifstream in;
  std::string pending;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (!in.is_open()) in.open(file_, std::ios::binary);
    if (in.is_open()) {
      char chunk[8192];
      in.clear();
      in.read(chunk, sizeof chunk);
      pending.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    while (pending.size() >= kBlockBytes) {
      double peak = 0;
      for (std::size_t i = 0; i + 1 < kBlockBytes; i += 2) {
        const auto lo = static_cast<std::uint8_t>(pending[i]);
        const auto hi = static_cast<std::uint8_t>(pending[i + 1]);
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        peak = std::max(peak, std::abs(static_cast<double>(sample)) / 32768.0);
      }
      pending.erase(0, kBlockBytes);
      std::lock_guard lock(mutex_);
      blocks_.emplace_back(Clock::now(), peak);
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool SinkRecorder::wait_for_sound(std::chrono::milliseconds limit, double level) {
  const auto until = Clock::now() + limit;
  std::size_t seen = 0;
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      for (; seen < blocks_.size(); ++seen)
        if (blocks_[seen].second >= level) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

double SinkRecorder::peak_since(Clock::time_point from) const {
  std::lock_guard lock(mutex_);
  double peak = 0;
  for (const auto& [at, level] : blocks_)
    if (at >= from) peak = std::max(peak, level);
  return peak;
}

std::size_t SinkRecorder::blocks_since(Clock::time_point from) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& block : blocks_)
    if (block.first >= from) ++n;
  return n;
}

}  // namespace testsupport
