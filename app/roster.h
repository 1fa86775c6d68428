#pragma once
// The agents roster: sync/agents-roster.json in the workspace folder, placed there from
// outside. Read defensively; every failure is an answer, never an error.

#include <cstddef>
#include <filesystem>

#include "core/json.h"

namespace app {

inline constexpr std::size_t kMaxRosterBytes = 1024 * 1024;

// {"data": document} for a valid roster (schema "tolvekos.roster.v1", agents an array),
// {"missing": true} when the file does not exist, null for everything else.
core::Json read_roster(const std::filesystem::path& path);

// agents_roster_read: read_roster of the workspace folder's roster.
core::Json agents_roster_read();

}  // namespace app
