#include "tests/support/sound_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/files.h"

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

SoundServer::SoundServer(fs::path folder, SoundServerOptions options) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path socket = folder_ / "native";
  std::ofstream(folder_ / "default.pa") << "load-module module-native-protocol-unix socket=" << socket.string()
                                        << " auth-anonymous=1\n"
                                        << "load-module module-null-sink sink_name=test_sink\n"
                                        << "set-default-sink test_sink\n";
  if (options.microphone)
    std::ofstream(folder_ / "default.pa", std::ios::app)
        << "load-module module-sine-source source_name=" << kMicrophoneSource << " frequency=440 rate=48000\n"
        << "set-default-source " << kMicrophoneSource << "\n"
        << "set-source-mute " << kMicrophoneSource << " 1\n";
  if (options.black_hole)
    std::ofstream(folder_ / "default.pa", std::ios::app)
        << "load-module module-null-sink sink_name=" << kBlackHoleSink
        << " format=float32le rate=48000 channels=2 sink_properties=\"device.description='BlackHole 2ch'\"\n";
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

std::string SoundServer::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), {"--server", address_});
  auto run = core::run_process({.program = "/usr/bin/pactl", .args = args, .timeout = std::chrono::seconds(10)});
  if (!run || !run->success())
    throw std::runtime_error("SoundServer: pactl " + args.at(2) + " failed: " + (run ? run->err : run.error()));
  return run->out;
}

void SoundServer::mute_microphone(bool muted) const {
  pactl({"set-source-mute", kMicrophoneSource, muted ? "1" : "0"});
}

SoundServer::NullSink SoundServer::add_null_sink(const std::string& name, const std::string& description) {
  // pactl joins its arguments into one module argument line, in which the quoted value is one
  // property list.
  const std::string out = pactl({"load-module", "module-null-sink", "sink_name=" + name,
                                 "sink_properties=\"device.description='" + description + "'\""});
  return {name, static_cast<std::uint32_t>(std::stoul(out))};
}

void SoundServer::remove(const NullSink& sink) { pactl({"unload-module", std::to_string(sink.module)}); }

namespace {

// The index in the first column of `pactl list short ...` whose second column is `name`.
std::uint32_t index_in(const std::string& listing, const std::string& name) {
  for (const auto& line : split_lines(listing)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    if (line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1) == name)
      return static_cast<std::uint32_t>(std::stoul(line.substr(0, tab)));
  }
  throw std::runtime_error("SoundServer: no device named " + name);
}

}  // namespace

std::uint32_t SoundServer::sink_index(const std::string& name) const {
  return index_in(pactl({"list", "short", "sinks"}), name);
}

std::uint32_t SoundServer::source_index(const std::string& name) const {
  return index_in(pactl({"list", "short", "sources"}), name);
}

SinkRecorder::SinkRecorder(const SoundServer& server, const std::string& source)
    : file_(server.folder() / ("recorded-" + source + ".raw")) {
  auto parec = core::ChildProcess::start({.program = "/usr/bin/parec",
                                          .args = {"--server", server.address(), "--device=" + source,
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
