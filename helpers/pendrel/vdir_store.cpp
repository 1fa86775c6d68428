/*
 * Calls about calendars read the folders afresh: list() walks sources and then their calendars,
 * find() picks one by id, and events() and event() hand item text to the parser from item.h. What
 * is kept between calls is item_files_, which maps an event id to the file it was found in. save()
 * changes an existing event only through that map, so the same object must first have returned it
 * from event() or created it in save().
 */
#include "helpers/pendrel/vdir_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;

// 4 MiB, one limit for item files, whether they are read to list, to look up or to edit.
constexpr std::size_t kMaxItemBytes = 4 << 20;
constexpr std::size_t kMaxNameFileBytes = 4096;
constexpr const char* kLockName = ".pendrel.lock";

using Fd = core::UniqueFd;

// Plain, valid UTF-8 and not hidden: the only folder names listed.
bool listable(const fs::path& name) {
  const std::string s = name.string();
  return !s.empty() && s.front() != '.' && core::is_valid_utf8(s);
}

// None stands for a failed read, a blank file and invalid UTF-8 alike, so callers need one
// fallback: the folder name for a title, no colour for a colour.
std::optional<std::string> small_text(const fs::path& file) {
  auto bytes = core::read_file(file, kMaxNameFileBytes);
  if (!bytes) return std::nullopt;
  const auto trimmed = core::trim(*bytes);
  if (trimmed.empty() || !core::is_valid_utf8(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string title_of(const fs::path& folder) { return small_text(folder / "displayname").value_or(folder.filename().string()); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb" or "#rrggbbaa" as components; anything else is no colour.
std::vector<double> color_of(const fs::path& folder) {
  const auto text = small_text(folder / "color");
  if (!text || (text->size() != 7 && text->size() != 9) || (*text)[0] != '#') return {};
  std::vector<double> out;
  // Only positions 1 to 6 are read, so the alpha digits of the longer form are neither checked nor
  // used. "#ff8000" gives 1.0, 128/255 (about 0.5) and 0.0.
  for (std::size_t i = 1; i < 7; i += 2) {
    const int hi = hex_digit((*text)[i]), lo = hex_digit((*text)[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back((hi * 16 + lo) / 255.0);
  }
  return out;
}

// Directory order is unspecified, so sorting by path gives callers a stable order. If the folder
// is missing or the walk fails midway, the result is what was gathered until then, with no error
// reported.
std::vector<fs::path> sorted_entries(const fs::path& folder, bool folders) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // Kept apart from ec, so an entry whose type cannot be read is passed over without ending the
    // walk.
    std::error_code type_ec;
    if (folders) {
      if (it->is_directory(type_ec) && listable(path.filename())) out.push_back(path);
    } else if (path.extension() == ".ics" && it->is_regular_file(type_ec)) {
      out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

VdirStore::VdirStore(fs::path root, std::string system_zone) : root_(std::move(root)), system_zone_(std::move(system_zone)) {}

fs::path VdirStore::default_root() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r puts the strings that entry points to in this buffer, so the folder is copied
    // into home while the buffer lives.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  return fs::path(home) / ".local" / "share" / "calendars";
}

Access VdirStore::access() {
  struct stat st{};
  if (::stat(root_.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Access::not_determined : Access::denied;
  // Listing needs read permission and reaching the entries needs search permission. The :: picks
  // the system call over this class's own access().
  if (!S_ISDIR(st.st_mode) || ::access(root_.c_str(), R_OK | X_OK) != 0) return Access::denied;
  return Access::authorized;
}

// Nothing to ask: the answer is whether the folder can be read.
void VdirStore::request_access(std::function<void(bool)> answer) { answer(access() == Access::authorized); }

std::vector<VdirStore::Listed> VdirStore::list() {
  std::vector<Listed> out;
  for (const auto& source : sorted_entries(root_, true)) {
    const std::string source_title = title_of(source);
    for (const auto& folder : sorted_entries(source, true)) {
      Calendar c;
      c.id = source.filename().string() + "/" + folder.filename().string();
      c.title = title_of(folder);
      c.source_title = source_title;
      c.color = color_of(folder);
      // Saving creates files in the folder, so the folder's write permission decides, not that of
      // its items.
      c.allows_changes = ::access(folder.c_str(), W_OK) == 0;
      out.push_back({std::move(c), folder});
    }
  }
  return out;
}

std::optional<VdirStore::Listed> VdirStore::find(std::string_view calendar_id) {
  for (auto& listed : list())
    if (listed.calendar.id == calendar_id) return std::move(listed);
  return std::nullopt;
}

std::vector<Calendar> VdirStore::calendars() {
  std::vector<Calendar> out;
  for (auto& listed : list()) out.push_back(std::move(listed.calendar));
  return out;
}

std::vector<Event> VdirStore::events(const Calendar& calendar, core::TimePoint start, core::TimePoint end) {
  // Only the id of the caller's calendar is used; the events are read with the title, colour and
  // permission found now.
  const auto listed = find(calendar.id);
  if (!listed) return {};
  Collector out;
  for (const auto& file : sorted_entries(listed->folder, false)) {
    auto text = core::read_file(file, kMaxItemBytes);
    if (text) read_item(*text, listed->calendar, Range{start, end}, system_zone_, out);
  }
  return out.take();
}

std::optional<Event> VdirStore::event(std::string_view id) {
  const auto parsed = parse_event_id(id);
  if (!parsed) return std::nullopt;
  const auto listed = find(parsed->calendar);
  if (!listed) return std::nullopt;
  // The id does not lead straight to a file, so items are tried in path order and the first match
  // wins.
  for (const auto& file : sorted_entries(listed->folder, false)) {
    auto text = core::read_file(file, kMaxItemBytes);
    if (!text) continue;
    if (auto found = find_event(*text, listed->calendar, *parsed, system_zone_)) {
      item_files_[std::string(id)] = file;
      return found;
    }
  }
  return std::nullopt;
}

core::Result<std::string> VdirStore::save(const Event& e) {
  if (!e.calendar || !e.start || !e.end || !e.time_zone) return core::fail("incomplete event");
  const auto listed = find(e.calendar->id);
  // Permission is taken from the folder as it is now, not from the caller's copy of the calendar.
  if (!listed || !listed->calendar.allows_changes) return core::fail("calendar unavailable");

  // Other runs may save into the same calendar at once.
  const Fd lock(::open((listed->folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return core::fail("cannot open the lock file");
  // Waits until the holder lets go, and again if a signal interrupts the wait. The lock lasts
  // until the descriptor closes on return, so it covers the reading, editing and replacing below.
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return core::fail("cannot lock the calendar");

  if (e.id.empty()) {
    // 16 random bytes make a UID of 32 hex digits, which also names the file.
    const std::string uid = core::hex_lower(core::random_bytes(16));
    const fs::path file = listed->folder / (uid + ".ics");
    const std::string bytes = TRY(new_item(e, uid));
    TRY(core::replace_file(file, bytes, {.sync = true}));
    std::string id = event_id({listed->calendar.id, uid, ""});
    // Lets the caller save the new event again without calling event() first.
    item_files_[id] = file;
    return id;
  }

  const auto id = parse_event_id(e.id);
  const auto known = item_files_.find(e.id);
  // The id must belong to the calendar given, so a save cannot move an event to another calendar.
  if (!id || id->calendar != listed->calendar.id || known == item_files_.end()) return core::fail("unknown event");
  const fs::path file = known->second;
  struct stat st{};
  // lstat does not follow links, so a symlinked item is refused here; renaming over it would
  // replace the link, not its target.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("cannot read the event");
  // Read again under the lock, so the edit starts from what earlier saves left.
  auto text = core::read_file(file, kMaxItemBytes);
  if (!text) return core::fail("cannot read the event");
  const std::string bytes = TRY(edit_item(*text, listed->calendar, *id, e, system_zone_));
  // The item stays its owner's, with its mode: a file that is not ours is given back to its
  // owner, or not written at all.
  core::ReplaceOptions options{.sync = true, .mode = static_cast<mode_t>(st.st_mode & 07777)};
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
    options.owner = std::pair<uid_t, gid_t>{st.st_uid, st.st_gid};
  TRY(core::replace_file(file, bytes, options));
  return e.id;
}

}  // namespace pendrel
