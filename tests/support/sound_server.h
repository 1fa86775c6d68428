#pragma once
// A private PulseAudio server with one null sink, "test_sink", for tests that play or speak,
// and a recorder that listens on the sink's monitor.
//
//   testsupport::SoundServer sound(env.root() / "sound");   // PULSE_SERVER points at it
//   testsupport::SinkRecorder heard(sound);
//   ... play something ...
//   EXPECT_TRUE(heard.wait_for_sound(10s));
//
// More null sinks come and go while it runs:
//   auto cable = sound.add_null_sink("blackhole_2ch", "BlackHole 2ch");
//   sound.remove(cable);
// Or the voice room's machine from the start: a microphone (a 440 Hz sine source, the default
// source, muted until a test lets it speak) and the guests' cable "BlackHole 2ch":
//   testsupport::SoundServer sound(env.root() / "sound", {.microphone = true, .black_hole = true});
//   sound.mute_microphone(false);
//   testsupport::SinkRecorder guests(sound, testsupport::kBlackHoleSink + std::string(".monitor"));
//
// The server runs with its own HOME and XDG_RUNTIME_DIR in `folder`, anonymous access on a
// private native socket, and no D-Bus. While it lives, PULSE_SERVER names it for this process
// and every child; the earlier value is put back at the end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process.h"

namespace testsupport {

inline constexpr const char* kMicrophoneSource = "test_mic";
inline constexpr const char* kBlackHoleSink = "blackhole_2ch";

struct SoundServerOptions {
  bool microphone = false;  // kMicrophoneSource: a sine source, the default source, muted
  bool black_hole = false;  // kBlackHoleSink: a float32 stereo 48 kHz null sink described "BlackHole 2ch"
};

class SoundServer {
 public:
  // Throws std::runtime_error when the server does not come up within a generous limit.
  explicit SoundServer(std::filesystem::path folder, SoundServerOptions options = {});
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  const std::string& address() const { return address_; }  // "unix:<folder>/native"
  const std::filesystem::path& folder() const { return folder_; }

  struct NullSink {
    std::string name;
    std::uint32_t module = 0;  // the server's module that holds it
  };
  // Loads a null sink whose device.description is `description` (no quotes in it). Throws
  // std::runtime_error when the server refuses.
  NullSink add_null_sink(const std::string& name, const std::string& description);
  // Unloads it.
  void remove(const NullSink& sink);
  // The server's index of the sink or source of that name; throws when there is none.
  std::uint32_t sink_index(const std::string& name) const;
  std::uint32_t source_index(const std::string& name) const;
  // pactl against this server; its standard output. Throws when it fails.
  std::string pactl(std::vector<std::string> args) const;
  // The microphone's mute (with SoundServerOptions::microphone).
  void mute_microphone(bool muted) const;

 private:
  std::filesystem::path folder_;
  std::string address_;
  std::optional<std::string> saved_;
  std::optional<core::ChildProcess> server_;
};

// Records a source (16 kHz mono; by default test_sink's monitor) from construction on, and keeps
// the loudest sample of each 50 ms block with the moment the block was read.
class SinkRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SinkRecorder(const SoundServer& server, const std::string& source = "test_sink.monitor");
  ~SinkRecorder();
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  // Waits for a block at least this loud (full scale is 1.0).
  bool wait_for_sound(std::chrono::milliseconds limit, double level = 0.05);
  // The loudest block read at or after `from`.
  double peak_since(Clock::time_point from) const;
  // How many blocks were read at or after `from`.
  std::size_t blocks_since(Clock::time_point from) const;

 private:
  void read_loop();

  std::filesystem::path file_;
  std::optional<core::ChildProcess> parec_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> blocks_;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace testsupport
