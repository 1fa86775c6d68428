/*
 * Keeps two JSON files in the data folder, and the two differ in how they treat trouble. For the
 * setup flag, a file that is there but cannot be read as text is an error the caller sees; for the
 * overrides every failure becomes an empty object. Text that is not valid JSON is no error in
 * either.
 */
#include "app/setup_flag.h"

#include <limits>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "log/log.h"

namespace app {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

}  // namespace

core::Result<core::Json> setup_flag_get(const std::filesystem::path& folder) {
  const auto path = folder / kSetupFlagFile;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // A missing file sets ec too, so it ends here as null and the failures below concern a file that
  // was found.
  if (ec) return core::Json(nullptr);
  auto bytes = core::read_file(path, kNoLimit);
  if (!bytes) return core::fail(bytes.error().message);
  if (!core::is_valid_utf8(*bytes)) return core::fail(kNotUtf8);
  auto value = core::parse_strict(*bytes);
  return value ? std::move(*value) : core::Json(nullptr);
}

core::Result<bool> setup_flag_set(const std::filesystem::path& folder, const core::Json& state,
                                  const core::Clock& clock) {
  const core::Json flag = {{"completed", true}, {"completedAt", core::rfc3339_local(clock.now())}, {"state", state}};
  // Replaced whole rather than truncated in place, so a crash never leaves half a flag.
  TRY(core::replace_file(folder / kSetupFlagFile, core::dump_pretty(flag)));
  // Reached only when the replacement succeeded, since TRY returns its error first.
  applog::app_log_line("[setup] completed flag written");
  return true;
}

core::Result<bool> setup_flag_clear(const std::filesystem::path& folder) {
  const auto path = folder / kSetupFlagFile;
  std::error_code ec;
  // Looks at the link itself, not its target, so a dangling link is also found and removed. With
  // nothing there, clearing still succeeds.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
    if (ec) return core::fail(ec.message());
  }
  applog::app_log_line("[setup] flag cleared (run setup again)");
  return true;
}

core::Json local_overrides_get(const std::filesystem::path& folder) {
  const auto path = folder / kLocalOverridesFile;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return core::Json::object();
  std::string text;
  // A failed read or invalid UTF-8 leaves text empty, which does not parse and so gives {}.
  if (auto bytes = core::read_file(path, kNoLimit); bytes && core::is_valid_utf8(*bytes)) text = std::move(*bytes);
  auto parsed = core::parse_strict(text);
  core::Json value = parsed ? std::move(*parsed) : core::Json::object();
  // The object check comes first because a stored array or number has no keys to look up; the
  // string "true" does not count.
  if (value.is_object() && value.contains("shabbatOverride") && value["shabbatOverride"] == true)
    applog::app_log_line("[overrides] shabbatOverride=true (local-overrides.json)");
  return value;
}

}  // namespace app
