/*
 * Works out at start whether an update notice is due, then hands that notice to the front end
 * once. startup parses the running version, takes the previous one from the receipt or else the
 * log, compares the two and saves the outcome before returning it. initialize_update_celebration
 * puts that outcome into the shared UpdateCelebration, where app_update_celebration later finds it
 * under the lock and passes it to take. Both paths write the receipt first and change the state in
 * memory afterwards, so a failed write never loses a notice.
 */
#include "app/celebration.h"

#include <charconv>
#include <limits>
#include <vector>

#include "config/context.h"
#include "core/files.h"
#include "core/text.h"
#include "log/log.h"
#include "shell/app.h"
#include "shell/paths.h"

namespace app {
namespace celebration_version {
namespace {

constexpr std::size_t kLogTail = 1024 * 1024;
constexpr std::string_view kStartMarker = " [app] start v";

// Lines split at "\n" with a "\r" before it dropped; a final line feed ends the last line.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them. "a\r\nb" gives "a" and "b",
  // "a\n\n" gives "a" and "", and empty text gives no lines at all.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The version of the newest start line in the log's last MiB, or nothing.
core::Result<std::optional<std::string>> version_from_log(const std::optional<std::filesystem::path>& log) {
  if (!log) return std::optional<std::string>();
  auto tail = core::read_tail(*log, kLogTail);
  if (!tail) {
    // A missing log only means that no previous version is known; another read error is passed on
    // and ends the start's decision.
    if (tail.error().kind == core::ReadErrorKind::not_found) return std::optional<std::string>();
    return core::fail(tail.error().message);
  }
  // The tail can begin in the middle of a character, so strict decoding could refuse a good log.
  // The string needs a name because the views in `all` refer to it.
  const std::string text = core::decode_lossy(*tail);
  const auto all = lines(text);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const auto at = it->find(kStartMarker);
    if (at == std::string_view::npos) continue;
    const auto before = it->substr(0, at);
    // This runs to the end of the line, so text following the version makes the parse fail and the
    // search moves on to an older line.
    const auto after = it->substr(at + kStartMarker.size());
    // A stamp of our own writing: forwarded page lines carry a "[ui] " tag before the marker.
    if (before.size() < 20 || before.find('[') != std::string_view::npos || !is_ascii_digit(before[0])) continue;
    if (!version(after)) continue;
    return std::optional<std::string>(std::string(after));
  }
  return std::optional<std::string>();
}

}  // namespace

std::optional<std::array<std::uint64_t, 3>> version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const auto run = text.substr(0, end);
    if (run.empty()) return std::nullopt;
    for (char c : run)
      if (!is_ascii_digit(c)) return std::nullopt;
    auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), parts[i]);
    // A run above 18446744073709551615 comes back as a range error and is refused, not wrapped.
    if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return parts;
}

core::Result<VersionRecord> startup(const std::filesystem::path& receipt, const std::optional<std::filesystem::path>& log,
                                    std::string_view current) {
  const auto running = version(current);
  if (!running) return core::fail(kInvalidAppVersion);

  std::optional<std::string> recorded;
  std::optional<std::string> pending;
  auto bytes = core::read_file(receipt, std::numeric_limits<std::size_t>::max());
  if (bytes) {
    if (!core::is_valid_utf8(*bytes)) return core::fail("stream did not contain valid UTF-8");
    const auto rows = lines(*bytes);
    // An empty receipt counts as damaged, not as absent, so the log is not consulted for it.
    if (rows.empty() || !version(rows[0])) return core::fail(kInvalidReceipt);
    if (rows.size() > 2 || (rows.size() == 2 && !rows[1].empty() && rows[1] != rows[0]))
      return core::fail(kInvalidPending);
    recorded = std::string(rows[0]);
    if (rows.size() == 2 && !rows[1].empty()) pending = std::string(rows[1]);
  } else if (bytes.error().kind == core::ReadErrorKind::not_found) {
    recorded = TRY(version_from_log(log));
  } else {
    return core::fail(bytes.error().message);
  }

  VersionRecord next{std::string(current), std::nullopt};
  // Equality is by text but order is by number: 0.1.9 is below 0.1.10, while a recorded "0.1.036"
  // is neither equal to nor below "0.1.36", so nothing is due. Dereferencing the parsed version is
  // sound because both sources of `recorded` accept only text that parses.
  if (recorded && *recorded == current)
    next.pending = pending;
  else if (recorded && *version(*recorded) < *running)
    next.pending = std::string(current);
  // A downgrade is recorded too, so going from 0.1.38 to 0.1.37 and back makes the notice due
  // again.
  TRY(persist(receipt, next));
  return next;
}

core::Status persist(const std::filesystem::path& receipt, const VersionRecord& record) {
  if (receipt.has_parent_path()) TRY(core::create_dirs(receipt.parent_path(), 0777));
  const std::string text = record.version + "\n" + record.pending.value_or("") + "\n";
  return core::replace_file(receipt, text,
                            {.sync = true, .temp_name = std::filesystem::path(receipt.filename()).replace_extension("tmp")});
}

core::Result<std::optional<std::string>> take(const std::filesystem::path& receipt, VersionRecord& record) {
  TRY(persist(receipt, VersionRecord{record.version, std::nullopt}));
  // The receipt is already cleared here, so a crash before the answer arrives loses the notice
  // instead of showing it twice.
  return std::exchange(record.pending, std::nullopt);
}

}  // namespace celebration_version

void initialize_update_celebration(const shell::AppHandle& app) {
  auto state = std::make_shared<UpdateCelebration>();
  if (auto folder = shell::data_dir(app)) {
    state->receipt_path = *folder / celebration_version::kReceiptFile;
    auto record =
        celebration_version::startup(state->receipt_path, applog::log_file(), app.context().identity.version.to_string());
    // A failed decision stays silent; the command then reports the receipt unreadable.
    if (record) **state->record.lock() = std::move(*record);
  }
  // Registered even when the folder or the decision failed, so the command still has a state from
  // which to report the error.
  app.manage(std::move(state));
}

core::Result<core::Json> app_update_celebration(const std::shared_ptr<UpdateCelebration>& state) {
  // The lock is held until the function returns, so two calls cannot both collect the notice.
  auto guard = state->record.lock();
  if (!guard || !**guard) return core::fail(kCannotReadReceipt);
  auto taken = celebration_version::take(state->receipt_path, ***guard);
  if (!taken) return core::fail(kCannotSaveReceipt);
  return *taken ? core::Json(**taken) : core::Json(nullptr);
}

}  // namespace app
