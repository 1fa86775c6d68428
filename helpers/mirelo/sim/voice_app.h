#pragma once
// A guest app on the scripted machine as the calls meet it: running and installed for its
// seat, with one focused conversation window (at {100, 100, 800, 600} for "dot", 900 points
// further right for any other seat) whose composer holds the seat's start control.
// Operating the start control (a click for "dot", AXPress for any other seat, as the calls
// operate them) brings the session's end and mute controls in its place; operating the end
// control, either way, brings the start control back unless the app ignores it. Its one audio
// process records from BlackHole unless told otherwise.
//
//   sim::VoiceApp claude(sim.machine, "claude", 701);
//   claude.goLive();                  // a session the owner started by hand

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo::sim {

class VoiceApp {
 public:
  VoiceApp(Machine& machine, std::string seat, pid_t pid, std::string bundle = {});
  VoiceApp(const VoiceApp&) = delete;
  VoiceApp& operator=(const VoiceApp&) = delete;

  void goLive();
  void goIdle();
  bool live() const { return end != nullptr; }
  // What the app's audio process records from; none: it reports no device.
  void recordFrom(std::vector<DeviceID> devices);

  // Presses of the end control take no effect.
  bool ignoreEnd = false;
  int startPresses = 0;
  int endPresses = 0;

  const std::string seat;
  const pid_t pid;
  std::shared_ptr<platform::FakeAxElement> app, window, composer;
  std::shared_ptr<platform::FakeAxElement> start;     // null while live
  std::shared_ptr<platform::FakeAxElement> end, mute;  // null while idle

 private:
  void operated(const std::shared_ptr<platform::FakeAxElement>& control, void (VoiceApp::*then)(), int& count);
  void ended();
  Machine& machine_;
};

// A room for calls on the scripted machine: equipped, event posting granted, the helper's parent
// (the host, pid 4100) running in front with a focused window, and a BlackHole device that
// keeps its clock while the room's queue sleeps.
class CallSim : public SimRoom {
 public:
  static constexpr pid_t kHost = 4100;
  CallSim();

  // "start", then 100 ms of BlackHole cycles and ticks.
  void startRoom();
  // Every 10 ms for `span`: a BlackHole cycle, then the queue's due work; the replies met are
  // kept.
  void run(std::chrono::milliseconds span);
  // Sends the request (its id the next number); its reply when it was answered at once.
  std::optional<core::Json> send(core::Json request);
  // The reply to `id`, waiting with run() up to `limit`.
  std::optional<core::Json> replyTo(std::int64_t id, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The ids of the replies in the order they were written.
  std::vector<std::int64_t> replied() const;
  std::int64_t lastID() const { return next_; }
  std::optional<platform::RunningApp> frontmost() { return machine.workspace->frontmost(); }
  // The latest status report (a "status" request's).
  core::Json status();

  std::shared_ptr<platform::FakeAxElement> host, hostWindow;

 private:
  void collect();
  std::int64_t next_ = 0;
  std::vector<core::Json> replies_;
};

}  // namespace mirelo::sim
