/*
 * Keeps the settings in one process-wide slot and reads the wall clock through them.
 */
#include "oauth/settings.h"

#include "core/settings_slot.h"

namespace oauth {

std::shared_ptr<const Settings> settings() { return core::settings_slot<Settings>().get(); }

void set_settings(Settings replacement) { core::settings_slot<Settings>().set(std::move(replacement)); }

std::uint64_t now_seconds(const Settings& s) {
  const core::Clock& clock = s.clock ? *s.clock : core::system_clock();
  const auto seconds = core::unix_seconds(clock.now());
  // Clamped before the cast, because a negative count would turn into an enormous unsigned time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace oauth
