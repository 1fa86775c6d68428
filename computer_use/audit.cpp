/*
 * Appends audit records to a log file and reads them back. audit and read_log both ask log_path
 * for the file each time, so a changed HOME takes effect at the next call, and no descriptor is
 * kept between records. The only shared state is the atomic clock pointer that stamps the records.
 */
#include "computer_use/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include "core/files.h"
#include "core/json.h"
#include "core/scratch.h"
#include "core/text.h"

namespace computer_use {
namespace {

// Not owned. Null stands for the system clock, so nothing has to be set up before the first
// record.
std::atomic<const core::Clock*> g_clock{nullptr};

const core::Clock& clock() {
  const core::Clock* c = g_clock.load();
  return c ? *c : core::system_clock();
}

}  // namespace

std::filesystem::path log_path() {
  auto base = core::home_or_scratch();
  if (!base) return {};
  return *base / "Library/Logs/TolvekOS" / "computer-use.log";
}

void set_audit_clock(const core::Clock* c) { g_clock.store(c); }
const core::Clock& audit_clock() { return clock(); }

core::Status audit(std::string_view kind, std::string_view outcome) {
  const auto path = log_path();
  // An empty path has no parent, so this step is skipped and the open below fails instead.
  if (path.has_parent_path() && !core::create_dirs(path.parent_path(), 0777)) return core::fail(kCannotCreateLog);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(kCannotOpenLog);
  core::Json record = {{"at", core::rfc3339_utc(clock().now())}, {"kind", kind}, {"outcome", outcome}};
  const std::string line = core::dump_compact(record) + "\n";
  // One write of the whole line: appends of concurrent records stay whole.
  const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  // A short write counts as a failure just like -1; the comparison is signed so that -1 is not
  // turned into a huge size.
  if (written != static_cast<ssize_t>(line.size())) return core::fail(kCannotWriteLog);
  return {};
}

// Neither `at` nor the types of the members are looked at, so
// {"kind":"b","outcome":2,"other":null} is kept.
bool is_record_line(std::string_view line) {
  auto value = core::parse_strict(line);
  return value && value->is_object() && value->size() == 3 && value->contains("kind") && value->contains("outcome");
}

core::Result<std::vector<std::string>> read_log(std::optional<std::uint64_t> limit) {
  // No limit means 100, 5000 is cut to 1000, and 0 yields an empty list.
  const std::uint64_t wanted = limit ? std::min(*limit, kMaxReadLimit) : kDefaultReadLimit;
  const auto path = log_path();
  struct stat st{};
  // A log that does not exist yet is an empty one, not an error.
  if (::stat(path.c_str(), &st) != 0) return std::vector<std::string>{};
  auto text = core::read_file(path, std::numeric_limits<std::size_t>::max());
  // Validity is judged for the whole file, so one bad byte fails the read even if it stands in a
  // line that would be dropped.
  if (!text || !core::is_valid_utf8(*text)) return core::fail(kCannotReadLog);

  // A line ends at "\n" (a "\r" before it is not part of it); a last line without one counts.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // Without a line feed, lf is npos and substr takes all that is left. A "\r" at the end of such
    // a last line stays.
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  std::vector<std::string> kept;
  // The limit counts kept lines, so skipped ones do not use it up. The views point into `text`,
  // hence the copies into strings.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < wanted; ++it)
    if (is_record_line(*it)) kept.emplace_back(*it);
  return kept;
}

}  // namespace computer_use
