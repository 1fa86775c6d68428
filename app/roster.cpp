/*
 * Turns a file written by others into one of three answers: the document, "missing", or null. The
 * file is opened once and everything after that works on the descriptor, so a file renamed over
 * the path midway cannot mix two versions. Size and modification time are taken before and after
 * the capped read, and the bytes are parsed only when both agree.
 */
#include "app/roster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "workspace/workspace.h"

namespace app {
namespace {

struct Snapshot {
  off_t size;
  timespec mtime;
};

bool snapshot(int fd, Snapshot& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out = {st.st_size, st.st_mtim};
  return true;
}

// At most kMaxRosterBytes + 1 bytes, so a file that grows while it is read costs no more.
bool read_capped(int fd, std::string& out) {
  char chunk[64 * 1024];
  while (out.size() <= kMaxRosterBytes) {
    // The last request shrinks to end at one byte past the limit, 1048577, which is how the caller
    // tells too big from exactly full.
    const std::size_t want = std::min(sizeof chunk, kMaxRosterBytes + 1 - out.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

core::Json read_open(int fd) {
  Snapshot before{}, after{};
  if (!snapshot(fd, before) || before.size > static_cast<off_t>(kMaxRosterBytes)) return nullptr;
  std::string bytes;
  if (!read_capped(fd, bytes) || bytes.size() > kMaxRosterBytes) return nullptr;
  if (!snapshot(fd, after)) return nullptr;
  if (after.size != before.size || after.mtime.tv_sec != before.mtime.tv_sec ||
      after.mtime.tv_nsec != before.mtime.tv_nsec)
    return nullptr;  // changed while it was read
  auto doc = core::parse_strict(bytes);
  if (!doc || !doc->is_object()) return nullptr;
  auto schema = doc->find("schema");
  auto agents = doc->find("agents");
  if (schema == doc->end() || *schema != "tolvekos.roster.v1" || agents == doc->end() || !agents->is_array())
    return nullptr;
  return {{"data", std::move(*doc)}};
}

}  // namespace

core::Json read_roster(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a path that does not exist counts as missing; a refused permission, for instance, gives
  // null.
  if (fd < 0) return errno == ENOENT ? core::Json{{"missing", true}} : core::Json(nullptr);
  core::Json answer = read_open(fd);
  ::close(fd);
  return answer;
}

core::Json agents_roster_read() { return read_roster(workspace::dir() / "sync/agents-roster.json"); }

}  // namespace app
