#pragma once
// Path tests shared by the commands that read user files: canonical forms and what an open
// descriptor names now (whether a path lies inside a folder is core::within).

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace os {

// The canonical absolute path (links, "." and ".." resolved); the system's text on failure.
core::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The path the open descriptor names at this moment, from /proc/self/fd; a file renamed
// since it was opened gives its new path, a deleted one a path ending " (deleted)".
core::Result<std::filesystem::path> path_of(int fd);

// Reads from the descriptor until its end, but never more than `limit` + 1 bytes, so that a
// file grown past a limit since its size was taken shows as longer than the limit. The
// system's text on failure. `expected` (the size fstat gave) sizes the first buffer.
core::Result<std::string> read_at_most(int fd, std::size_t limit, std::size_t expected = 0);

}  // namespace os
