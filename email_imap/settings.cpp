/*
 * Keeps the mail settings in one shared slot, read as snapshots and replaced as a whole.
 */
#include "email_imap/settings.h"

#include "core/settings_slot.h"

namespace email_imap {

std::shared_ptr<const Settings> settings() { return core::settings_slot<Settings>().get(); }

void set_settings(Settings value) { core::settings_slot<Settings>().set(std::move(value)); }

}  // namespace email_imap
