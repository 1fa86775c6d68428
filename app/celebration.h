#pragma once
// The post-update notice. At each start the receipt celebration-version.v1 (two lines: the
// version started last, and the version whose notice is still due, or empty) is rewritten with
// the running version; a notice is due when that is higher than the one recorded. Without a
// receipt the previous version comes from the last "[app] start v" line of the log.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/poison_mutex.h"
#include "core/result.h"

namespace shell {
class AppHandle;
}

namespace app {

inline constexpr const char* kCannotReadReceipt = "Could not read the update receipt";
inline constexpr const char* kCannotSaveReceipt = "Could not save the update receipt";

namespace celebration_version {

inline constexpr const char* kReceiptFile = "celebration-version.v1";
inline constexpr const char* kInvalidAppVersion = "Invalid app version";
inline constexpr const char* kInvalidReceipt = "Invalid version receipt";
inline constexpr const char* kInvalidPending = "Invalid pending version";

struct VersionRecord {
  std::string version;                 // started last
  std::optional<std::string> pending;  // notice not yet collected; equals version when set
  bool operator==(const VersionRecord&) const = default;
};

// Three runs of ASCII digits joined by two points, each fitting 64 bits.
std::optional<std::array<std::uint64_t, 3>> version(std::string_view text);

// The decision of this start, written to the receipt. `log`: the application log, none when
// there is no log file.
core::Result<VersionRecord> startup(const std::filesystem::path& receipt, const std::optional<std::filesystem::path>& log,
                                    std::string_view current);

// Writes the receipt through celebration-version.tmp beside it, synced and renamed.
core::Status persist(const std::filesystem::path& receipt, const VersionRecord& record);

// Saves the record without its pending version, then moves that out; on failure the record
// keeps it.
core::Result<std::optional<std::string>> take(const std::filesystem::path& receipt, VersionRecord& record);

}  // namespace celebration_version

// The state the shell keeps for app_update_celebration.
struct UpdateCelebration {
  std::filesystem::path receipt_path;  // empty when the data folder failed
  core::PoisonMutex<std::optional<celebration_version::VersionRecord>> record;
};

// Decides once (silently: a failure leaves no record) and registers UpdateCelebration. Must run
// before this start's "[app] start v" line is logged.
void initialize_update_celebration(const shell::AppHandle& app);

// app_update_celebration: the due version once, then null.
core::Result<core::Json> app_update_celebration(const std::shared_ptr<UpdateCelebration>& state);

}  // namespace app
