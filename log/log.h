#pragma once
// The application log.
//
// Every part of the native side appends to one plain log file through app_log_line. Each line
// is the local time ("%Y-%m-%d %H:%M:%S%.3f %z"), a space, the message and a line feed; the
// update notice reads the end of the log back, so that shape is a contract.

#include <filesystem>
#include <string_view>

#include "core/time.h"

// Not `log`: that would clash with ::log from <cmath> in every file that includes both.
namespace applog {

inline constexpr std::string_view kIdentifier = "com.velmarix.tolvekos";
inline constexpr std::string_view kLogFileName = "tolvekos.log";

// $HOME/Library/Logs/com.velmarix.tolvekos; "/tmp" stands in for an unset or non-UTF-8 HOME,
// and an empty HOME gives a relative path. Creates nothing.
std::filesystem::path log_dir();

// Appends one line; never fails (a folder or file that cannot be written drops the line).
// Any thread. No file stays open between calls.
void app_log_line(std::string_view message);
void app_log_line(std::string_view message, const core::Clock& clock);

}  // namespace applog
