#pragma once
// The local model service: finding its program, making sure it answers (started the way it
// was installed), the installed models and the one the agent uses, free disk space for a
// download, the warm-up, and the status record. Nothing is kept between calls; any thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "zun_agent/settings.h"

namespace zun_agent {

inline constexpr std::string_view kKeepAlive = "90s";
inline constexpr int kDefaultNumCtx = 6144;

// The first program path that exists (links followed).
std::optional<std::string> ollama_bin(const Settings& settings);

// GET /api/tags within `timeout`: its JSON, or the client's or the reader's description of the
// failure (a status of 400 or more is one).
core::Result<core::Json> ollama_get(const Settings& settings, std::chrono::milliseconds timeout);

// The installed model names in the service's order; empty on any failure.
std::vector<std::string> ollama_models(const Settings& settings);
// The reader of a /api/tags answer: the string "name" of each element of "models", in order.
std::vector<std::string> model_names(const core::Json& tags);

// The configured model when it is installed, else the preference order over `installed`
// (byte-exact): qwen3:14b, qwen3:8b, qwen3:4b, then the first beginning with qwen3, qwen2.5,
// llama3, gemma3, mistral, then the first installed. None when nothing is installed.
std::optional<std::string> pick_model(const std::vector<std::string>& installed);

// Free space of the home folder's volume in GB (2^30 bytes) with one decimal, from
// `df -k`; 0 when it cannot be measured.
double disk_free_gb(const Settings& settings);
// The reader of `df -k` output: the second line's fourth field in KiB, as GB with one decimal.
double read_df_free_gb(std::string_view df_output);

// The service answers, started here when it did not: {running, started[, how]}.
core::Result<core::OrderedJson> ensure_ollama_blocking(const Settings& settings);

// zun_status: {ollama {installed, running, models, model}, kokoro {installed}, tts,
// diskFreeGb, zun2Installed, settings}. Never fails.
core::OrderedJson status(const Settings& settings);

// zun_pull_model: {model, diskFreeGb} once `ollama pull` succeeded (qwen3:8b when no name).
core::Result<core::OrderedJson> pull_model(const Settings& settings, const std::optional<std::string>& name);

// zun_preload: {model, ms} after the warm-up request; Kokoro warmed too when ready.
core::Result<core::OrderedJson> preload(const Settings& settings);

// A model name as the log shows it: in the log's quoted form when it holds anything that
// could pass for another line or field.
std::string name_for_log(std::string_view name);

}  // namespace zun_agent
