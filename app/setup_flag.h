#pragma once
// The setup flag (setup-complete.json) and the user's local overrides (local-overrides.json),
// both in the data folder. The commands' rows are in app/commands.cpp; these take the folder.

#include <filesystem>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace app {

inline constexpr const char* kSetupFlagFile = "setup-complete.json";
inline constexpr const char* kLocalOverridesFile = "local-overrides.json";
// What a read of text that is not UTF-8 reports.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// The flag as stored (any JSON kind); null when missing or unparsable. Fails when the file
// exists but cannot be read as UTF-8 text.
core::Result<core::Json> setup_flag_get(const std::filesystem::path& folder);

// Writes {"completed": true, "completedAt": <local RFC 3339>, "state": state}, pretty-printed,
// replacing the file whole; logs "[setup] completed flag written".
core::Result<bool> setup_flag_set(const std::filesystem::path& folder, const core::Json& state,
                                  const core::Clock& clock = core::system_clock());

// Removes the flag when there is one; logs "[setup] flag cleared (run setup again)".
core::Result<bool> setup_flag_clear(const std::filesystem::path& folder);

// The overrides document as stored (any JSON kind); {} when missing, unreadable or
// unparsable. Logs when "shabbatOverride" is the JSON value true.
core::Json local_overrides_get(const std::filesystem::path& folder);

}  // namespace app
