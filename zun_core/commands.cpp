/*
 * Builds the table that ties the front end's command names to their handlers and names the JSON
 * key each argument is read from. Most rows point at free functions; the hand-off row is a
 * closure, because its handler also needs the services passed in here.
 */
#include "zun_core/commands.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zun_core/selftest.h"
#include "zun_core/settings.h"
#include "zun_core/sync.h"

namespace zun_core {

std::vector<dispatch::Command> commands(HandoffServices handoff) {
  using dispatch::arg;
  // Copies of the closure share this one const object, which lives on after the parameter is gone.
  auto services = std::make_shared<const HandoffServices>(std::move(handoff));
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("zun_settings_get", &settings_record));
  rows.push_back(dispatch::command("zun_settings_set", &settings_set, arg<core::Json>("patch")));
  rows.push_back(dispatch::command("zun_persona_get", &persona_get));
  rows.push_back(dispatch::command(
      "zun_open_zun2",
      [services](const std::optional<std::string>& copy_text) { return open_zun2(*services, copy_text); },
      arg<std::optional<std::string>>("copyText")));
  rows.push_back(dispatch::command("zun_sync_paths", &sync_paths));
  // Being optional, lastMtimeMs may be left out or null, while patch and doc are required keys.
  rows.push_back(dispatch::command("zun_sync_poll", &sync_poll, arg<std::optional<std::uint64_t>>("lastMtimeMs")));
  rows.push_back(dispatch::command("zun_sync_write_outbox", &sync_write_outbox, arg<core::Json>("doc")));
  rows.push_back(dispatch::command("zun_selftest_phrase", &selftest_phrase));
  rows.push_back(dispatch::command("zun_selftest_typed", &selftest_typed));
  rows.push_back(dispatch::command("zun_selftest_exit", &selftest_exit));
  return rows;
}

}  // namespace zun_core
