#pragma once
// A private folder for scratch files.
//
// Scratch names are predictable ("tolvekos-tts-<pid>-<n>.wav"), so in a shared temporary
// folder another user could plant a link under such a name and have us write through it.
// They therefore live in <TMPDIR, else /tmp>/tolvekos-<uid>: made with mode 0700, and used
// only when it is a real folder (not a link), owned by this user and closed to everybody
// else. When that name is taken by anything else, a fresh folder made by mkdtemp
// (tolvekos-<uid>-XXXXXX, private from birth) is used instead, the same one for the rest of
// the process while it stays sound.
//
// Any thread. The folder is checked on every call, so a folder removed meanwhile is made
// again.

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace core {

Result<std::filesystem::path> scratch_dir();

// $HOME when files may go below it: absolute and valid UTF-8. An unset, empty or relative HOME
// would put them in whatever folder the program was started in.
std::optional<std::filesystem::path> usable_home();

// usable_home(), else scratch_dir(): the folder a per-user file goes below when HOME cannot be
// used, never a shared folder nor the working folder.
Result<std::filesystem::path> home_or_scratch();

}  // namespace core
