/*
 * Keeps each session as one JSON file in a private folder under the user's home. Saving checks the
 * id and the size before it touches the disk, then replaces the file through a temporary one.
 * Reading the history goes through the same folder, skips files it cannot read or parse, and
 * returns a limited number of sessions in descending order of startedAt. Both go through
 * store_dir, which creates the folder if needed and sets its permissions again on each call.
 */
#include "situation_room/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/random.h"

namespace situation_room {
namespace {

namespace fs = std::filesystem;

// The id becomes a file name, so dots and slashes are left out and it cannot point outside the
// folder.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A random unsigned 128-bit number in decimal, so two writers of one session never share a
// temporary.
std::string random_u128_decimal() {
  __extension__ using U128 = unsigned __int128;
  U128 n = 0;
  // Sixteen bytes of eight bits fill the 128 bits exactly, so nothing is shifted out.
  for (unsigned char byte : core::random_bytes(16)) n = (n << 8) | byte;
  std::string digits;
  // Digits come out lowest first: 305 gives 5, 0, 3 and is then reversed. Testing at the end gives
  // "0" for zero instead of an empty string.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The pointer refers into the session and holds only while that session is neither changed nor
// moved.
const std::string* started_at(const core::Json& session) {
  if (!session.is_object()) return nullptr;
  auto it = session.find("startedAt");
  if (it == session.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

bool valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSessionIdBytes && std::all_of(id.begin(), id.end(), id_char);
}

core::Result<fs::path> store_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return core::fail(kNoStoreLocation);
  const fs::path dir = fs::path(home) / "Library" / "Application Support" / "com.velmarix.tolvekos" / "vuzevezor-aruz";
  if (!core::create_dirs(dir, 0777)) return core::fail(kCannotCreateStore);
  // The umask affects only newly created folders, so the mode is set explicitly, which also
  // tightens one that already existed.
  if (::chmod(dir.c_str(), 0700) != 0) return core::fail(kCannotProtectStore);
  return dir;
}

core::Result<bool> store_session(const core::Json& session) {
  const core::Json* id = nullptr;
  if (session.is_object()) {
    auto it = session.find("id");
    if (it != session.end()) id = &*it;
  }
  if (!id || !id->is_string()) return core::fail(kSessionWithoutId);
  const auto& name = id->get_ref<const std::string&>();
  if (!valid_session_id(name)) return core::fail(kInvalidSessionId);

  const std::string text = core::dump_compact(session);
  // The history reads with the same limit, so whatever is saved here can be read back.
  if (text.size() > kMaxTranscriptBytes) return core::fail(kTranscriptTooLarge);

  const fs::path dir = TRY(store_dir());
  // The temporary name ends in ".tmp", so the history ignores one left by an interrupted save.
  const auto written = core::replace_file(
      dir / (name + ".json"), text,
      {.sync = true, .mode = 0600, .temp_name = name + "." + random_u128_decimal() + ".tmp"});
  if (!written) return core::fail(kCannotSaveTranscript);
  return true;
}

core::Result<core::Json> session_history() {
  const fs::path dir = TRY(store_dir());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::fail(kCannotReadHistory);

  std::vector<core::Json> sessions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off midway still returns the sessions read so far.
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    // Nothing larger was ever written here.
    auto bytes = core::read_file(path, kMaxTranscriptBytes);
    if (!bytes) continue;
    auto value = core::parse_strict(*bytes);
    if (!value) continue;
    sessions.push_back(std::move(*value));
  }

  std::stable_sort(sessions.begin(), sessions.end(), [](const core::Json& a, const core::Json& b) {
    const std::string* x = started_at(a);
    const std::string* y = started_at(b);
    // A session with startedAt comes before one without. Two without compare as equal, and the
    // stable sort keeps them in the order they were read.
    if (!x || !y) return x && !y;
    // Compares text, not time, so the order is by time only if the values share a format that
    // sorts that way.
    return *x > *y;
  });
  // Cut after sorting, so what drops out is the end of the order, not whatever the folder listed
  // last.
  if (sessions.size() > kMaxHistorySessions) sessions.resize(kMaxHistorySessions);
  return core::Json(std::move(sessions));
}

}  // namespace situation_room
