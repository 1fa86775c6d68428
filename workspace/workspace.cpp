/*
 * Serves lookups and saves of one JSON document kept in a folder under the user's home. Lookups go
 * through read_json and pick single members out of a fresh parse, so calls share no state but the
 * file itself. The two entry points that save, pack_set and the first-time path of pack_get, meet
 * in write_pack, which checks shape and size before it touches the disk. pack_get turns to
 * first_pack only when the stored document reads as null.
 */
#include "workspace/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"

namespace workspace {
namespace {

using core::find_member;

constexpr const char* kPackFile = "workspace-pack.json";

// Folds a missing file, a failed read and unparsable text into null, so callers cannot tell these
// from a file that holds the literal null.
core::Json read_json(const std::filesystem::path& path) {
  auto bytes = core::read_file(path, std::numeric_limits<std::size_t>::max());
  if (!bytes) return nullptr;
  auto value = core::parse_strict(*bytes);
  return value ? std::move(*value) : core::Json(nullptr);
}

// Each search resumes after the match in the original text, so inserted text is not searched
// again: "a" to "aa" in "aba" gives "aabaa". `from` must not be empty, or the position would never
// advance.
std::string replace_all(std::string_view text, std::string_view from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out += text.substr(start, at - start);
    out += to;
  }
  out += text.substr(start);
  return out;
}

// A write may take only part of the bytes, so the rest is offered again. A signal before any byte
// went out is retried; a return of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary of its own (created exclusively, 0600 from the start, so the pack is never
// readable by others), synced, then renamed over the pack.
bool save(const std::filesystem::path& folder, std::string_view text) {
  const auto temp = folder / ("workspace-pack." + std::to_string(core::random_u64()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // fchmod makes the mode exactly 0600 whatever the umask removed at open. The sync comes before
  // the rename, so the final name does not come to point at data still unwritten.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), (folder / kPackFile).c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool valid(const core::Json& pack) {
  const auto* version = find_member(pack, "version");
  // The integer test is needed because a floating 1.0 would compare equal to 1.
  if (!version || !version->is_number_integer() || *version != 1) return false;
  const auto* name = find_member(pack, "agent") ? find_member(*find_member(pack, "agent"), "name") : nullptr;
  if (!name || !name->is_string()) return false;
  const auto* projects = find_member(pack, "projects");
  return projects && projects->is_array();
}

// The pack a completed setup implies, or null.
core::Json first_pack(const std::filesystem::path& folder) {
  const core::Json flag = read_json(folder / "setup-complete.json");
  const core::Json persona = read_json(folder / "zun/persona.local.json");
  const auto* completed = find_member(flag, "completed");
  // Only the JSON value true counts; the string "true" does not.
  if (!completed || *completed != true) return nullptr;
  const auto* state = find_member(flag, "state");
  const core::Json* name = state ? find_member(*state, "assistantName") : nullptr;
  // The persona's name steps in only when the flag's name is absent or not a string. An empty
  // string in the flag is kept here and then ends in null below.
  if (!name || !name->is_string()) name = find_member(persona, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return nullptr;
  core::Json agent = {{"name", *name}};
  // Presence decides, not content: a persona avatar of null still wins over the one in the flag.
  if (const auto* avatar = find_member(persona, "avatar"))
    agent["avatar"] = *avatar;
  else if (const auto* flag_avatar = state ? find_member(*state, "assistantAvatar") : nullptr)
    agent["avatar"] = *flag_avatar;
  return {{"version", 1}, {"agent", std::move(agent)}, {"projects", core::Json::array()}};
}

}  // namespace

std::filesystem::path dir() {
  std::filesystem::path home;
  if (const char* value = std::getenv("HOME"); value && core::is_valid_utf8(value)) home = value;
  return home / "Library/Application Support" / "com.velmarix.tolvekos";
}

core::Json pack() { return read_json(dir() / kPackFile); }

std::optional<std::string> setting(std::string_view key) {
  const core::Json doc = pack();
  const auto* legacy = find_member(doc, "legacy");
  if (!legacy || !legacy->is_object()) return std::nullopt;
  auto it = legacy->find(key);
  // Only the empty string counts as unset; a value of spaces is returned as it stands.
  if (it == legacy->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string agent_name() {
  const core::Json doc = pack();
  const auto* agent = find_member(doc, "agent");
  const auto* name = agent ? find_member(*agent, "name") : nullptr;
  if (name && name->is_string() && !core::is_blank(name->get_ref<const std::string&>())) return name->get<std::string>();
  return kDefaultAgentName;
}

// The second pass runs over the result of the first, so a name containing "your agent" is expanded
// once more. The default name starts with a capital and is left alone by it.
std::string agent_text(std::string_view text) {
  const std::string named = replace_all(text, "{agent}", agent_name());
  return replace_all(named, "your agent", agent_name());
}

std::filesystem::path sync_inbox() {
  if (auto inbox = setting("syncInbox")) return *inbox;
  return dir() / "sync/inbox.json";
}

core::Status write_pack(const std::filesystem::path& folder, const core::Json& pack) {
  if (!valid(pack)) return core::fail(kInvalidPack);
  // The JSON writer cannot fail (text that is not UTF-8 is written as U+FFFD).
  const std::string text = core::dump_pretty(pack);
  // Exactly kMaxPackBytes is still accepted.
  if (text.size() > kMaxPackBytes) return core::fail(kPackTooLarge);
  if (!core::create_dirs(folder, 0777)) return core::fail(kCannotCreateFolder);
  if (!save(folder, text)) return core::fail(kCannotSave);
  return {};
}

// A stored document of another kind than null is returned without the checks of write_pack, even
// an array. An unparsable file counts as no pack, so a completed setup overwrites it. When saving
// the first pack fails, the caller gets that error and not the built pack.
core::Result<core::Json> pack_get() {
  core::Json stored = pack();
  if (!stored.is_null()) return stored;
  const auto folder = dir();
  core::Json built = first_pack(folder);
  if (built.is_null()) return built;
  TRY(write_pack(folder, built));
  return built;
}

core::Result<bool> pack_set(const core::Json& pack) {
  TRY(write_pack(dir(), pack));
  return true;
}

}  // namespace workspace
