#pragma once
// The sync folder shared with an outside agent: it writes the inbox, we write the outbox.
// Only the inbox's schema tag is checked and the outbox stamped with the device name; the
// documents' meaning is the front end's. No state is kept between calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.h"
#include "core/result.h"

namespace zun_core {

// A larger inbox is a read failure ("File too large (os error 27)").
inline constexpr std::size_t kMaxInboxBytes = 16 * 1024 * 1024;

// app_dir()/sync, created with its parents on every call (a failure is ignored).
std::filesystem::path sync_dir();

// zun_sync_paths: {dir, inbox, outbox}, writing sync/README.txt first when it is missing.
core::OrderedJson sync_paths();

// zun_sync_poll: null (no inbox, or the stamp the caller passed back), {error "unreadable",
// mtimeMs 0}, {error "wrong-schema", mtimeMs}, or {data, mtimeMs}; a failed read of an
// existing inbox is the error, in the system's words.
core::Result<core::OrderedJson> sync_poll(std::optional<std::uint64_t> last_mtime_ms);

// zun_sync_write_outbox: the object with "device" set to "tolvekos-mac", pretty-printed and
// sorted, written to sync/outbox.json.tmp and renamed over sync/outbox.json.
core::Result<bool> sync_write_outbox(core::Json doc);

}  // namespace zun_core
