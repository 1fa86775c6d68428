#pragma once
// The small commands around the captures: the sessions root, reading and revealing a capture,
// setting a deleted item's pictures aside, the project-folder dialog and the screen permission.
// None answers an error: a failure is null or false.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "site_review/capture.h"

namespace site_review::capture {

inline constexpr const char* kFolderPrompt = "Choose the project folder Claude Code works in";

// sr_sessions_root: ~/Projects/site-review/sessions as text, neither created nor resolved.
std::string sr_sessions_root();

// sr_read_image: "data:image/png;base64,..." of a file inside the sessions root (links
// resolved) of at most 25,000,000 bytes, else null.
core::Json sr_read_image(std::string_view path);

// sr_reveal: shows a file or folder inside the sessions root in the file manager.
bool sr_reveal(const Settings& settings, std::string_view path);

// sr_trash_image: renames the day folder's file `name` (cleaned) to "deleted-" + that name.
bool sr_trash_image(std::string_view date, std::string_view name);

// sr_choose_folder: the folder the user picks in the dialog (opened at `start` when that is a
// folder), without trailing slashes; null on cancel, failure or an empty answer.
core::Json sr_choose_folder(const Settings& settings, const std::optional<std::string>& start);

// sr_screen_ok and sr_screen_ask.
bool sr_screen_ok(const Settings& settings);
bool sr_screen_ask(const Settings& settings);

}  // namespace site_review::capture
