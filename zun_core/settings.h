#pragma once
// The agent's own settings file, zun/settings.json: the speaking engine, the Kokoro voice,
// the speed and the model. Nothing is kept in memory: every read goes to the file, so a
// change by hand counts at the next read. Members written by hand are kept by a write.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace zun_core {

// A larger settings file reads as the defaults.
inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// The whole file as one JSON value; an empty object when it is missing, unreadable, too
// large, not UTF-8 or not JSON. Any other JSON value (an array) is returned as it is.
core::Json settings();

// The string member `key` of settings() when it has one, else `fallback`.
std::string setting_str(std::string_view key, std::string_view fallback);

// The member "speed" as a number (an integer converted), else 1.0.
double setting_speed();

// zun_settings_get: {kokoroVoice, model, speed, tts} in that order, defaults where the file
// has no value of the honoured type.
core::OrderedJson settings_record();

// zun_settings_set: the members tts, kokoroVoice, speed and model of an object patch merged
// into an object file, unchecked; the file is then rewritten pretty-printed and sorted
// (written beside and renamed). Fails with the system's description of the failed write,
// e.g. "Permission denied (os error 13)".
core::Result<core::OrderedJson> settings_set(const core::Json& patch);

// Why the speech paths do or do not use Kokoro, for the log: "backend=apple", "tts=apple",
// "repair-in-progress", the voice folder's problem code, the failure record's text, or
// "ready".
std::string voice_skip_reason(std::optional<std::string_view> backend);

}  // namespace zun_core
