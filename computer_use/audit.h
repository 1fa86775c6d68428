#pragma once
// The computer-use audit log: one JSON line per request, decision and outcome, only ever
// appended, in ~/Library/Logs/TolvekOS/computer-use.log.
//
// A record is {"at","kind","outcome"} in compact form with sorted keys, written with a single
// write() to a descriptor opened with O_APPEND, so concurrent records never interleave inside a
// line; no lock is taken. Callers that must not go ahead without their record treat an error as
// a refusal (every operation but the stop).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace computer_use {

inline constexpr const char* kCannotCreateLog = "cannot create computer-use log";
inline constexpr const char* kCannotOpenLog = "cannot open computer-use log";
inline constexpr const char* kCannotWriteLog = "cannot write computer-use log";
inline constexpr const char* kCannotReadLog = "cannot read activity log";

inline constexpr std::uint64_t kDefaultReadLimit = 100;
inline constexpr std::uint64_t kMaxReadLimit = 1000;

// $HOME/Library/Logs/TolvekOS/computer-use.log; without a usable HOME the same below the
// private scratch folder (core::home_or_scratch), and empty when neither can be had.
std::filesystem::path log_path();

// The clock records are stamped with; the system clock unless a test sets its own (null
// restores it). The clock must outlive every record written with it.
void set_audit_clock(const core::Clock* clock);
// The clock in use; other results that carry a time read it too.
const core::Clock& audit_clock();

core::Status audit(std::string_view kind, std::string_view outcome);

// A record line the reader keeps: one JSON object with exactly three members, two of them
// "kind" and "outcome".
bool is_record_line(std::string_view line);

// The kept lines, newest first, each exactly as it stands in the file (without its line end).
core::Result<std::vector<std::string>> read_log(std::optional<std::uint64_t> limit);

}  // namespace computer_use
