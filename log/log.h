#pragma once
// The application log.
//
// Every part of the native side appends to one plain log file through app_log_line. Each line
// is the local time ("%Y-%m-%d %H:%M:%S%.3f %z"), a space, the message and a line feed; the
// update notice reads the end of the log back, so that shape is a contract.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/time.h"

// Not `log`: that would clash with ::log from <cmath> in every file that includes both.
namespace applog {

inline constexpr std::string_view kIdentifier = "com.velmarix.tolvekos";
inline constexpr std::string_view kLogFileName = "tolvekos.log";

// $HOME/Library/Logs/com.velmarix.tolvekos. Without a usable HOME (unset, empty, relative or
// not UTF-8) the same folders inside the private per-user scratch folder (core/scratch.h,
// which this makes when missing), never a shared or the working folder; none when that
// cannot be had either. Creates nothing else.
std::optional<std::filesystem::path> log_dir();
// log_dir()/kLogFileName.
std::optional<std::filesystem::path> log_file();

// Appends one line; never fails (a folder or file that cannot be written drops the line).
// Any thread. No file stays open between calls.
void app_log_line(std::string_view message);
void app_log_line(std::string_view message, const core::Clock& clock);

}  // namespace applog
