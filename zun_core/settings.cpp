/*
 * Reads and rewrites the agent's settings as one JSON value, checking types on reading and not on
 * writing. The getters go through settings(), which turns an unusable file into an empty object,
 * and then through string_or or speed_of, which turn a missing or wrongly typed member into its
 * default. settings_set merges into what settings() returns, replaces the file and answers with a
 * fresh settings_record().
 */
#include "zun_core/settings.h"

#include <array>

#include "core/files.h"
#include "core/os_error.h"
#include "core/text.h"
#include "zun_core/folders.h"
#include "zun_core/voice_state.h"

namespace zun_core {
namespace {

using core::find_member;

// The only patch members settings_set stores; others are dropped without an error.
constexpr std::array<std::string_view, 4> kKnownKeys = {"tts", "kokoroVoice", "speed", "model"};

std::filesystem::path settings_file() { return zun_dir() / "settings.json"; }

std::string string_or(const core::Json& all, std::string_view key, std::string_view fallback) {
  const core::Json* m = find_member(all, key);
  return m && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

double speed_of(const core::Json& all) {
  const core::Json* m = find_member(all, "speed");
  return m && m->is_number() ? m->get<double>() : 1.0;
}

}  // namespace

core::Json settings() {
  auto text = core::read_file(settings_file(), kMaxSettingsBytes);
  if (!text || !core::is_valid_utf8(*text)) return core::Json::object();
  auto value = core::parse_strict(*text);
  return value ? std::move(*value) : core::Json::object();
}

std::string setting_str(std::string_view key, std::string_view fallback) {
  return string_or(settings(), key, fallback);
}

double setting_speed() { return speed_of(settings()); }

core::OrderedJson settings_record() {
  // One read, so a write in between cannot mix two versions of the file.
  const core::Json all = settings();
  core::OrderedJson record = core::OrderedJson::object();
  record["kokoroVoice"] = string_or(all, "kokoroVoice", "af_heart");
  record["model"] = string_or(all, "model", "");
  record["speed"] = speed_of(all);
  record["tts"] = string_or(all, "tts", "auto");
  return record;
}

core::Result<core::OrderedJson> settings_set(const core::Json& patch) {
  // A file that does not parse counts as an empty object here, so a successful write replaces it
  // with the known members of the patch alone.
  core::Json current = settings();
  if (current.is_object() && patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      for (std::string_view known : kKnownKeys)
        if (key == known) current[key] = value;
    }
  }
  // Written even when nothing was merged, so an empty patch still creates the file.
  auto written = core::replace_file_detailed(settings_file(), core::dump_pretty(current));
  if (!written) return core::fail(core::os_error_text(written.error().os_error));
  // Read back rather than echoed: a patch of {"speed":"fast"} is stored as given, but the record
  // shows 1.0.
  return settings_record();
}

std::string voice_skip_reason(std::optional<std::string_view> backend) {
  // The first reason that applies wins. An absent backend is unequal to any text and falls through
  // to the setting.
  if (backend == "apple") return "backend=apple";
  if (setting_str("tts", "auto") == "apple") return "tts=apple";
  if (repair_busy()) return "repair-in-progress";
  if (auto code = problem(voice_dir())) return std::string(*code);
  if (auto failure = failure_text()) return *failure;
  return "ready";
}

}  // namespace zun_core
