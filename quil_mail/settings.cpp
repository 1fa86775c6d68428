/*
 * Keeps the process's mail settings in one shared slot that both functions go through.
 */
#include "quil_mail/settings.h"

#include "core/settings_slot.h"

namespace quil_mail {

std::shared_ptr<const Settings> settings() { return core::settings_slot<Settings>().get(); }

void set_settings(Settings replacement) { core::settings_slot<Settings>().set(std::move(replacement)); }

}  // namespace quil_mail
