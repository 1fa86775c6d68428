#pragma once
// A scripted machine for the helper's tests: one core::ManualClock drives the wall clock, the
// uptime and the room's manual control queue; the log lines are kept; the permissions and the
// devices are what the test sets. SimRoom puts a room on it and keeps every line it writes.
//
//   mirelo::sim::SimRoom sim;
//   sim.send({{"id", 1}, {"action", "status"}});
//   std::vector<core::Json> lines = sim.take();     // the reply
//   sim.advance(2s);                                 // the discovery timer fires
//
// Not for use from several threads: the queue runs on the test's thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/room.h"

namespace mirelo::sim {

// 2026-01-01T00:00:00Z
inline constexpr core::TimePoint kStart{std::chrono::seconds(1'767'225'600)};

class SimClock final : public Clock {
 public:
  explicit SimClock(std::shared_ptr<core::ManualClock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}
  double epochMS() const override;
  double uptime() const override;

 private:
  std::shared_ptr<core::ManualClock> clock_;
  core::TimePoint start_;
};

class SimLog final : public CallLog {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SimPermissions final : public Permissions {
 public:
  std::atomic<bool> accessibility{false};
  std::atomic<bool> posting{false};
  bool accessibilityTrusted() override { return accessibility.load(); }
  bool eventPostingGranted() override { return posting.load(); }
};

class SimDevices final : public Devices {
 public:
  void setBlackHole(std::optional<DeviceID> device);
  void setDefaults(RoomDefaultDevices defaults);
  std::optional<DeviceID> blackHoleDevice() override;
  RoomDefaultDevices defaultDevices() override;

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceID> blackHole_;
  RoomDefaultDevices defaults_{};
};

struct Machine {
  Machine();
  Platform platform() const { return {clock, log, permissions, devices}; }

  std::shared_ptr<core::ManualClock> manualClock;
  std::shared_ptr<SimClock> clock;
  std::shared_ptr<SimLog> log;
  std::shared_ptr<SimPermissions> permissions;
  std::shared_ptr<SimDevices> devices;
};

class SimRoom {
 public:
  SimRoom();
  ~SimRoom();
  SimRoom(const SimRoom&) = delete;
  SimRoom& operator=(const SimRoom&) = delete;

  // As the line reader hands a request over: queued, then everything that is due runs.
  void send(const core::Json& request);
  // A raw input line, through the reader's parsing.
  void sendLine(std::string_view line);
  // The clock moves on by `by`, running every job that falls due on the way.
  void advance(std::chrono::nanoseconds by);
  // Runs `job` on the room's queue now.
  void onQueue(std::move_only_function<void()> job);
  // The lines written since the last take, parsed.
  std::vector<core::Json> take();

  Machine machine;
  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<Mirelo> room;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> written_;
};

}  // namespace mirelo::sim
