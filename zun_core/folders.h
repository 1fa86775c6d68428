#pragma once
// The agent's folders, its log line and the diagnosis of the local voice folder. Every path
// is computed afresh from HOME on each call; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zun_core {

// $HOME/Library/Application Support/com.velmarix.tolvekos (relative with HOME unset).
// Creates nothing.
std::filesystem::path app_dir();

// app_dir()/zun, created with its parents on every call (a failure is ignored).
std::filesystem::path zun_dir();

// app_dir()/voice/kokoro. Creates nothing.
std::filesystem::path voice_dir();

// Appends "[zun] " + message to the application log.
void log(std::string_view message);

// Why the voice folder cannot run the local voice, from file metadata only, checked in this
// order: "python-missing" (venv/bin/python absent, not even a link), "dangling-venv" (a link
// to nothing), "python-not-executable" (not a regular file, or no execute bit at all),
// "models-missing" (kokoro-v1.0.onnx, then voices-v1.0.bin: absent, not a regular file or
// empty). Nothing when all pass. Never fails.
std::optional<std::string_view> problem(const std::filesystem::path& voice_folder);

}  // namespace zun_core
