#pragma once
// The workspace pack: the agent's name, avatar and pronoun, the user's projects and the
// `legacy` settings, owned by the front end and read by many native modules.
//
// Nothing is cached: every reader parses the file afresh, so a save takes effect at once
// everywhere. A missing, unreadable or unparsable file reads as JSON null. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace workspace {

inline constexpr std::size_t kMaxPackBytes = 4 * 1024 * 1024;  // of the written form
inline constexpr const char* kDefaultAgentName = "Your agent";

inline constexpr const char* kInvalidPack = "Invalid workspace pack";
inline constexpr const char* kPackTooLarge = "Workspace pack is too large";
inline constexpr const char* kCannotCreateFolder = "Could not create workspace folder";
inline constexpr const char* kCannotSave = "Could not save workspace";

// $HOME/Library/Application Support/com.velmarix.tolvekos; with HOME unset or not UTF-8 the
// same path relative to the working folder. Creates nothing.
std::filesystem::path dir();

// The parsed workspace-pack.json of any JSON kind, or null.
core::Json pack();

// The non-empty string member `key` of the pack's top-level "legacy" object.
std::optional<std::string> setting(std::string_view key);

// "/agent/name" as stored when it is a string that is not blank; "Your agent" otherwise.
std::string agent_name();

// Every "{agent}", then every "your agent" (exact case), replaced by agent_name().
std::string agent_text(std::string_view text);

// The "syncInbox" setting as stored, else dir()/sync/inbox.json.
std::filesystem::path sync_inbox();

// Checks the pack (version 1, agent.name a string, projects an array), writes it sorted and
// pretty-printed beside workspace-pack.json in `folder` with mode 0600, syncs and renames it
// over the pack. Fails with one of the texts above; the stored pack is then unchanged.
core::Status write_pack(const std::filesystem::path& folder, const core::Json& pack);

// workspace_pack_get: the stored pack; without one, a first pack built from a completed
// setup flag (and the agent's persona file) and saved; else null.
core::Result<core::Json> pack_get();

// workspace_pack_set: write_pack into dir().
core::Result<bool> pack_set(const core::Json& pack);

}  // namespace workspace
