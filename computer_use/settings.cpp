#include "computer_use/settings.h"

#include <atomic>
#include <thread>

namespace computer_use {
namespace {

template <class T>
std::atomic<std::shared_ptr<const T>>& slot() {
  static auto* value = new std::atomic<std::shared_ptr<const T>>(std::make_shared<const T>());
  return *value;
}

}  // namespace

std::shared_ptr<const Settings> settings() { return slot<Settings>().load(); }
void set_settings(Settings value) { slot<Settings>().store(std::make_shared<const Settings>(std::move(value))); }

std::shared_ptr<const Timing> timing() { return slot<Timing>().load(); }
void set_timing(Timing value) { slot<Timing>().store(std::make_shared<const Timing>(std::move(value))); }

void Timing::pause(std::chrono::milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

Timing::Clock::time_point Timing::clock() const { return now ? now() : Clock::now(); }

}  // namespace computer_use
