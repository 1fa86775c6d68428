/*
 * Keeps the connector's settings in one process-wide slot, replaced as a whole; a null service
 * becomes the platform's default when it is asked for, not when it is stored.
 */
#include "imessage/settings.h"

#include "core/settings_slot.h"

namespace imessage {

std::shared_ptr<platform::AppleScript> Settings::applescript_runner() const {
  return applescript ? applescript : platform::default_applescript();
}

std::shared_ptr<platform::SettingsPanes> Settings::settings_panes() const {
  return panes ? panes : platform::default_settings_panes();
}

std::shared_ptr<const Settings> settings() { return core::settings_slot<Settings>().get(); }

void set_settings(Settings replacement) { core::settings_slot<Settings>().set(std::move(replacement)); }

}  // namespace imessage
