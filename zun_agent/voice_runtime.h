#pragma once
// The local voice's runtime: the repair that builds the voice folder (a Python runtime, a
// virtual environment with pinned packages, the model files, the worker script, a check run)
// and the health report of zun_voice_status.
//
// Lock order: the repair body holds the Kokoro worker lock (voice/kokoro.h) for its whole run
// and takes the install state's and the failure record's locks (zun_core/voice_state.h) inside
// it, each only to read or change the record, never across a child process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "zun_agent/settings.h"

namespace zun_agent {

inline constexpr const char* kRepairRunning = "Local voice repair is already running";
inline constexpr const char* kRepairStopped = "Local voice repair stopped unexpectedly. Try again.";
inline constexpr const char* kNeedSpace = "Free at least 9 GB before repairing the local voice.";
inline constexpr const char* kWorkerBusy = "Local voice worker is busy";
inline constexpr const char* kHealthUnchecked = "Could not check voice health";

// The child to its end with an empty standard input: its standard output, or a failure named
// by `label` ("<label> could not start. …" / "<label> failed. …"). Standard error is dropped.
core::Result<std::string> run(core::ProcessRequest request, std::string_view label);

// The uv command of the repair: "--no-config" first, and the runtime folders of `voice_folder`
// in the child's environment only.
core::ProcessRequest uv_command(const std::filesystem::path& uv, const std::filesystem::path& voice_folder,
                             std::vector<std::string> args);

// The first uv candidate that is a regular file (links followed): the settings' list, then
// $HOME/.local/bin/uv.
std::optional<std::filesystem::path> find_uv(const Settings& settings);

// Rebuilds `voice_folder` step by step, setting the install state's phase as it goes; the
// first failure ends it and nothing is rolled back.
core::Status repair(const Settings& settings, const std::filesystem::path& voice_folder,
                    const std::optional<std::filesystem::path>& uv, std::string_view worker_script);

// zun_install_voice: one repair at a time, the outcome in the install state (a body that
// throws gives kRepairStopped). {"installed","diskFree"} on success.
core::Result<core::OrderedJson> install_voice(const Settings& settings);

// zun_voice_status's body: {"apple","engine","install","problem","settings"}.
core::OrderedJson voice_status(const Settings& settings);

}  // namespace zun_agent
