#pragma once
// The allowed-tool runner (vercel, git and gh with the page's arguments, no shell) and region
// snapshots of the screen into a date folder of the review root.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "site_review/screen_shot.h"

namespace site_review::review {

inline constexpr const char* kBinaryNotAllowed = "binary not allowed";
inline constexpr const char* kNoScreenshot = "screenshot not available";

// A tool's standard output is held whole up to this; past it the tool is stopped and the call
// fails. Its error output is kept up to kMaxExecErrors, the rest read and dropped.
inline constexpr std::size_t kMaxExecOutput = std::size_t{16} << 20;
inline constexpr std::size_t kMaxExecErrors = std::size_t{1} << 20;
inline constexpr const char* kExecOutputTooLong = "{} wrote more than 16 MiB of output and was stopped";

// A snapshot smaller than this is no picture of the screen.
inline constexpr std::uintmax_t kMinSnapshotBytes = 2000;

struct ToolSettings {
  std::chrono::milliseconds exec_limit{40'000};
  // Null: no screen.
  std::shared_ptr<ScreenShooter> shooter;
};

// sr_exec: {"code", "stdout", "stderr"}: the exit status, -1 when a signal ended the tool,
// -9 when it ran past the limit and was killed; each stream empty when it is not UTF-8, the
// error output cut to kMaxExecErrors between characters. An output past kMaxExecOutput
// fails the call with kExecOutputTooLong.
core::Result<core::OrderedJson> sr_exec(const ToolSettings& settings, const std::string& bin,
                                        const std::vector<std::string>& args, const std::optional<std::string>& cwd);

// sr_snap: a picture of the screen area into <date folder>/<cleaned name>.png; its path.
core::Result<std::string> sr_snap(const ToolSettings& settings, std::string_view date, std::string_view name,
                                  std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

}  // namespace site_review::review
