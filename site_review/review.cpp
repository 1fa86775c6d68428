#include "site_review/review.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/os_error.h"
#include "core/text.h"
#include "os/folders.h"
#include "workspace/workspace.h"

namespace site_review::review {
namespace {

namespace fs = std::filesystem;
using core::fail;

// Lists of a few thousand items; a file beyond this is no list of ours.
constexpr std::size_t kMaxListBytes = 256 * 1024 * 1024;

// Whether this run has attempted its one lineup backup.
std::atomic<bool> backed_up{false};

// Holds a lineup write from its stamp check to its new stamp, and a read of text and stamp,
// so no write passes a check another has already made stale and every stamp read belongs to
// the text beside it.
std::mutex& lineup_lock() {
  static std::mutex lock;
  return lock;
}

std::uint64_t millis_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// Moves a freshly written file's stamp past `previous` when the clock has not (two writes in
// one millisecond, a clock set back), so a stamp read before the write no longer matches.
// Steps of a second and of two cover file systems that keep coarser times; where none takes,
// the stamp is left as the file system keeps it.
core::Result<std::uint64_t> stamp_past(const fs::path& file, std::uint64_t previous) {
  for (const std::uint64_t step : {1, 1000, 2000}) {
    const std::uint64_t now = mtime_ms(file);
    if (now > previous) return now;
    const std::uint64_t next = previous - previous % step + step;
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(next / 1000), static_cast<long>(next % 1000) * 1'000'000}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) return fail(core::os_error_text(errno));
  }
  return mtime_ms(file);
}

bool valid_date(std::string_view date) {
  return date.size() == 10 &&
         std::all_of(date.begin(), date.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// The whole file as UTF-8 text; `missing` when it does not exist.
struct Text {
  bool missing = false;
  std::string text;
};
core::Result<Text> read_text(const fs::path& path) {
  auto bytes = core::read_file(path, kMaxListBytes);
  if (!bytes) {
    if (bytes.error().kind == core::ReadErrorKind::not_found) return Text{true, {}};
    if (bytes.error().kind == core::ReadErrorKind::too_large) return fail(core::os_error_text(EFBIG));
    return fail(bytes.error().message);
  }
  if (!core::is_valid_utf8(*bytes)) return fail(core::os_error_text(EILSEQ));
  return Text{false, std::move(*bytes)};
}

}  // namespace

fs::path sr_root() {
  if (auto root = workspace::setting("reviewRoot")) return fs::path(*root);
  return os::app_dir() / "site-review";
}

fs::path sessions_dir() { return sr_root() / "sessions"; }

fs::path lineup_file() { return sr_root() / "lineup.json"; }

core::Result<fs::path> items_file(std::string_view date) {
  if (!valid_date(date)) return fail(kBadDate);
  return sessions_dir() / date / "items.jsonl";
}

std::string temp_name(const std::string& file_name) {
  const std::string suffix = fmt::format("qv-tmp-{}", ::getpid());
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return file_name + "." + suffix;
  return file_name.substr(0, dot + 1) + suffix;
}

core::Status atomic_write(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", target.parent_path().string(), core::os_error_text(ec.value())));
  }
  // The named temporary keeps overlapping writes of one target apart (core lets them take turns).
  return core::replace_file(target, bytes,
                            {.sync = true, .mode = mode, .temp_name = temp_name(target.filename().string())});
}

std::string stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return stamp_at(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

std::string stamp_at(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  if (::localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local) == 0)
    return std::to_string(seconds);
  return text;
}

std::uint64_t mtime_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return millis_of(st.st_mtim);
}

std::string login_path() {
  std::vector<std::string> entries;
  const char* inherited = std::getenv("PATH");
  if (inherited && core::is_valid_utf8(inherited)) {
    std::string_view rest = inherited;
    for (;;) {
      const std::size_t colon = rest.find(':');
      if (std::string_view entry = rest.substr(0, colon); !entry.empty()) entries.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const fs::path home = os::home();
  for (const std::string& candidate :
       {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"), core::decode_lossy((home / ".local/bin").string()),
        core::decode_lossy((home / ".cargo/bin").string()), std::string("/usr/bin"), std::string("/bin"),
        std::string("/usr/sbin"), std::string("/sbin")})
    if (std::find(entries.begin(), entries.end(), candidate) == entries.end()) entries.push_back(candidate);
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

core::Json sr_items_dates() {
  std::vector<std::string> dates;
  std::error_code ec;
  for (fs::directory_iterator it(sessions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::decode_lossy(it->path().filename().string());
    if (name.size() == 10 && name[0] >= '0' && name[0] <= '9') dates.push_back(std::move(name));
  }
  std::sort(dates.begin(), dates.end());
  return dates;
}

core::Result<std::string> sr_items_read(std::string_view date) {
  const fs::path file = TRY(items_file(date));
  auto text = read_text(file);
  if (!text) return fail("items.jsonl: " + text.error());
  return std::move(text->text);
}

core::Result<bool> sr_items_write(std::string_view date, std::string_view text) {
  const fs::path file = TRY(items_file(date));
  TRY(atomic_write(file, text));
  return true;
}

core::Result<core::OrderedJson> sr_lineup_read() {
  const fs::path file = lineup_file();
  std::lock_guard lock(lineup_lock());
  std::string text = "[]";
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) {
    auto read = read_text(file);
    if (!read) return fail("lineup.json: " + read.error());
    // A file gone between the two looks: the empty list, as if it had never been there.
    if (!read->missing) text = std::move(read->text);
  }
  core::OrderedJson lineup;
  lineup["text"] = std::move(text);
  lineup["mtime_ms"] = mtime_ms(file);
  lineup["path"] = core::decode_lossy(file.string());
  return lineup;
}

std::uint64_t sr_lineup_mtime() {
  std::lock_guard lock(lineup_lock());
  return mtime_ms(lineup_file());
}

core::Result<std::uint64_t> sr_lineup_write(std::string_view text, std::uint64_t expected) {
  auto parsed = core::parse_strict(text);
  if (!parsed) return fail("not valid JSON: " + parsed.error());
  if (!parsed->is_array()) return fail(kNotAList);
  const fs::path file = lineup_file();
  std::lock_guard lock(lineup_lock());
  if (mtime_ms(file) != expected) return fail(kConflict);

  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && !backed_up.exchange(true)) {
    auto bytes = core::read_file(file, kMaxListBytes);
    if (!bytes) return fail("backup failed: " + bytes.error().message);
    const fs::path backup = sr_root() / ("lineup.json.bak-tolvekos-" + stamp());
    if (auto copied = atomic_write(backup, *bytes, st.st_mode & 07777); !copied)
      return fail("backup failed: " + copied.error());
  }
  TRY(atomic_write(file, text));
  return stamp_past(file, expected);
}

}  // namespace site_review::review
