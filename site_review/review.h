#pragma once
// The review root: per-date item lists, the lineup with its stamp check and one backup per run,
// and the helpers the reviewer jobs, the tool runner and the snapshots share. Apart from the
// captures (capture.h): its own search path, and the OS folders' home and file-name cleaner.
//
// The root is the workspace's "reviewRoot" when set, else <data folder>/site-review; it is
// resolved anew at every use and never created on its own.
//
// Lock order: the lineup's lock (review.cpp), held by its reads and writes, then core's lock
// of a named temporary inside atomic_write.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace site_review::review {

inline constexpr const char* kBadDate = "bad date";
inline constexpr const char* kConflict = "conflict";
inline constexpr const char* kNotAList = "lineup must be a JSON list";

std::filesystem::path sr_root();
std::filesystem::path sessions_dir();  // <root>/sessions
std::filesystem::path lineup_file();   // <root>/lineup.json

// <sessions>/<date>/items.jsonl for a date of ten ASCII digits or hyphens; touches no file.
core::Result<std::filesystem::path> items_file(std::string_view date);

// The name a replacement is first written under: the file name's extension (after its last
// dot) replaced by "qv-tmp-<pid>", or ".qv-tmp-<pid>" added when it has no dot.
std::string temp_name(const std::string& file_name);

// Replaces `target` whole: parents made, the bytes written and synced under temp_name beside
// it, then renamed over it. Writes of one target take turns, so they never share the
// temporary; a failed temporary is removed. `mode`: the permission bits of the new file.
core::Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                          std::optional<mode_t> mode = std::nullopt);

// The local time as "YYYYmmdd-HHMMSS"; the epoch seconds in decimal when it cannot be
// formatted. stamp_at: the same for a given number of seconds since the epoch.
std::string stamp();
std::string stamp_at(std::int64_t seconds);

// Modification time in whole milliseconds since the epoch, links followed; 0 when the status
// cannot be read or the time lies before the epoch.
std::uint64_t mtime_ms(const std::filesystem::path& path);

// The inherited PATH's non-empty entries in order, then those of /opt/homebrew/bin,
// /usr/local/bin, ~/.local/bin, ~/.cargo/bin, /usr/bin, /bin, /usr/sbin, /sbin it lacks.
std::string login_path();

// sr_items_dates: the sessions folder's entries named like dates (10 bytes, a digit first), sorted.
core::Json sr_items_dates();
// sr_items_read: the date's items file as text; empty when there is none. A file that exists
// but cannot be read as UTF-8 is an error ("items.jsonl: " and why), never an empty list that
// a later save would replace.
core::Result<std::string> sr_items_read(std::string_view date);
// sr_items_write: the date's items file replaced by `text`.
core::Result<bool> sr_items_write(std::string_view date, std::string_view text);

// sr_lineup_read: {"text", "mtime_ms", "path"}; "[]" and 0 without a lineup file.
core::Result<core::OrderedJson> sr_lineup_read();
// sr_lineup_mtime
std::uint64_t sr_lineup_mtime();
// sr_lineup_write: a JSON array written over the lineup when its stamp is still `expected`;
// the new stamp. The check and the write are one step for this process's writers, and each
// write moves the stamp on (by a millisecond when the clock has not), so two writes of one
// millisecond never share a stamp. The first write of a run over an existing lineup backs it
// up first.
core::Result<std::uint64_t> sr_lineup_write(std::string_view text, std::uint64_t expected);

}  // namespace site_review::review
