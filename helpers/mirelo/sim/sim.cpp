#include "helpers/mirelo/sim/sim.h"

#include <stdexcept>

#include "helpers/mirelo/lines.h"

namespace mirelo::sim {

double SimClock::epochMS() const {
  return std::chrono::duration<double, std::milli>(clock_->now().time_since_epoch()).count();
}

double SimClock::uptime() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }

void SimLog::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> SimLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void SimDevices::setBlackHole(std::optional<DeviceID> device) {
  std::lock_guard lock(mutex_);
  blackHole_ = device;
}

void SimDevices::setDefaults(RoomDefaultDevices defaults) {
  std::lock_guard lock(mutex_);
  defaults_ = defaults;
}

std::optional<DeviceID> SimDevices::blackHoleDevice() {
  std::lock_guard lock(mutex_);
  return blackHole_;
}

RoomDefaultDevices SimDevices::defaultDevices() {
  std::lock_guard lock(mutex_);
  return defaults_;
}

Machine::Machine()
    : manualClock(std::make_shared<core::ManualClock>(kStart)),
      clock(std::make_shared<SimClock>(manualClock)),
      log(std::make_shared<SimLog>()),
      permissions(std::make_shared<SimPermissions>()),
      devices(std::make_shared<SimDevices>()) {}

SimRoom::SimRoom() : control(ControlQueue::manual(machine.manualClock)) {
  auto output = std::make_shared<LineOutput>([this](std::string_view bytes) {
    std::lock_guard lock(mutex_);
    written_.emplace_back(bytes);
    return true;
  });
  room = Mirelo::create(machine.platform(), control, std::move(output));
}

SimRoom::~SimRoom() { control->shutdown(); }

void SimRoom::send(const core::Json& request) {
  control->async([room = room, request] { room->request(request); });
  control->runReady();
}

void SimRoom::sendLine(std::string_view line) {
  if (auto request = requestOfLine(line)) send(*request);
}

void SimRoom::advance(std::chrono::nanoseconds by) { control->advance(by); }

void SimRoom::onQueue(std::move_only_function<void()> job) {
  if (!control->sync(std::move(job))) throw std::logic_error("SimRoom::onQueue: the job did not run");
}

std::vector<core::Json> SimRoom::take() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(written_);
  }
  std::vector<core::Json> parsed;
  for (const auto& line : lines) parsed.push_back(core::Json::parse(line));
  return parsed;
}

}  // namespace mirelo::sim
