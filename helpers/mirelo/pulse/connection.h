#pragma once
// The helper's one link to the sound server: one threaded mainloop and one context (which
// never starts a server itself), and a cache kept from the server's subscription events of the
// sinks, the sources, the server's defaults, the streams of every client (sink inputs and
// source outputs, with the process that owns each) and the clients' processes, so that a
// search reads memory only. Every other part of pulse/ works through it.
//
// Locks: PulseAudio's mainloop lock, then the cache's. The cache's lock is a leaf, held only to
// read or replace entries. The mainloop's callbacks run with the mainloop lock held; audio
// callbacks among them may take the floor mixer's lock (mainloop, then mixer), and nothing that
// holds the mixer's lock takes the mainloop's.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helpers/mirelo/platform.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace mirelo::pulse {

struct DeviceSettings {
  std::string server{};  // empty: libpulse's own choice (PULSE_SERVER, else the session's server)
  std::chrono::milliseconds connectLimit{2'000};
};

// How long a request to the server may take before it counts as failed.
inline constexpr std::chrono::milliseconds kServerLimit{2'000};

class Connection {
 public:
  struct Sink {
    std::string name;
    std::string lowerDescription;
    double rate = 0;
    std::uint32_t channels = 0;
  };
  struct Source {
    std::string name;
    std::uint32_t monitorOf = 0xffffffffu;  // the sink it monitors, or none
    double rate = 0;
    std::uint32_t channels = 0;
  };
  // A sink input or a source output: the device it plays to or records from, and the process
  // that owns it (0 when it says none).
  struct Stream {
    std::uint32_t index = 0;
    std::uint32_t device = 0;
    pid_t pid = 0;
  };
  // Called in the mainloop, with its lock held, for each sink input the server adds.
  using NewSinkInput = std::function<void(const Stream& input)>;

  // Connects and reads everything once, within the limit. Without a server (or past the limit)
  // there is nothing, for the life of the object.
  static std::shared_ptr<Connection> connect(const DeviceSettings& settings = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const;
  // Refused by the server (for want of a cookie or a right), as opposed to no server at all.
  bool refused() const;

  std::map<std::uint32_t, Sink> sinks() const;
  std::map<std::uint32_t, Source> sources() const;
  std::string defaultSink() const;
  std::string defaultSource() const;
  std::vector<Stream> sinkInputs() const;
  std::vector<Stream> sourceOutputs() const;
  std::vector<pid_t> clientProcesses() const;

  int addSinkInputListener(NewSinkInput listener);
  void removeSinkInputListener(int id);

  // The mainloop's lock, taken unless this thread is the mainloop's own.
  class Lock {
   public:
    explicit Lock(const Connection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool held_;
  };

  // With the lock held, never on the mainloop's thread: waits for the operation (whose callback
  // signals) to finish, at most `limit`; false when it did not, or when there was none.
  bool wait(pa_operation* operation, std::chrono::milliseconds limit = kServerLimit) const;
  // With the lock held: waits until `done` holds, at most `limit`, woken by signal().
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kServerLimit) const;
  void signal() const;
  // The last error number of the context (PulseAudio's own codes).
  int error() const;

  // With the lock held. The module's index, or the server's error number.
  std::optional<std::uint32_t> loadModule(const std::string& name, const std::string& arguments, int* error = nullptr);
  bool unloadModule(std::uint32_t index);
  // Every module the server has loaded: index and argument line.
  std::vector<std::pair<std::uint32_t, std::string>> modules();
  bool moveSinkInput(std::uint32_t input, const std::string& sink);

  pa_threaded_mainloop* loop() const;
  pa_context* context() const;

  struct State;

 private:
  Connection();
  std::unique_ptr<State> state_;
};

}  // namespace mirelo::pulse
