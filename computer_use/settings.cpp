/*
 * Settings and timing each live in a slot of their own that is read as a pointer to const and
 * replaced whole; Timing's methods use the injected sleep and clock, or the real ones when none is
 * set.
 */
#include "computer_use/settings.h"

#include <thread>

#include "core/settings_slot.h"

namespace computer_use {

std::shared_ptr<const Settings> settings() { return core::settings_slot<Settings>().get(); }
void set_settings(Settings value) { core::settings_slot<Settings>().set(std::move(value)); }

std::shared_ptr<const Timing> timing() { return core::settings_slot<Timing>().get(); }
void set_timing(Timing value) { core::settings_slot<Timing>().set(std::move(value)); }

void Timing::pause(std::chrono::milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

Timing::Clock::time_point Timing::clock() const { return now ? now() : Clock::now(); }

}  // namespace computer_use
