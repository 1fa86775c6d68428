/*
 * Supplies the parts of the self-test's engine that do more than forward a call: clocks, a
 * stricter recording reader and a thread per task.
 */
#include "helpers/mirelo/selftest/engine.h"

#include <chrono>

#include "core/time.h"

namespace mirelo::selftest {

double WallClock::epochMS() const { return Engine::epochMS(); }

double WallClock::uptime() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Engine::epochMS() {
  return std::chrono::duration<double, std::milli>(core::system_clock().now().time_since_epoch()).count();
}

RoomResult<Recording> Engine::readRecording(const std::string& path) {
  Recording recording = TRY(mirelo::readRecording(path));
  // Written as a negated range so that a NaN rate, which fails both comparisons, is refused as
  // well.
  if (recording.samples.empty() || !(recording.sampleRate >= kMinFeedRate && recording.sampleRate <= kMaxFeedRate))
    return roomFailure(kRecordingInvalid);
  return recording;
}

void Engine::concurrently(std::vector<std::function<void()>> tasks) {
  // Each jthread joins when it is destroyed, so leaving this scope is what waits for the tasks.
  std::vector<std::jthread> threads;
  threads.reserve(tasks.size());
  for (auto& task : tasks) threads.emplace_back(std::move(task));
}

}  // namespace mirelo::selftest
