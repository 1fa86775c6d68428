/*
 * Imports webhook settings from files in a hook folder into the keychain, and wipes those files on
 * request. An import first compares a fingerprint of the files with the last one seen; if it
 * differs, or the import is forced, it opens the folder, then reads, checks and stores each file
 * by itself, so one bad file does not stop the others. The clean-up walks the same table of files
 * and clears the fingerprint, which is the only state the two share. Both reach files through the
 * open folder's descriptor, not through a path looked up again.
 */
#include "os/hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <utility>

#include "core/text.h"
#include "core/unique_fd.h"
#include "os/folders.h"
#include "os/paths.h"
#include "os/sign.h"

namespace os {
namespace fs = std::filesystem;

namespace {

enum class HookFile { url, key, auth };
struct HookFileInfo {
  HookFile kind;
  const char* name;
  const char* account;
};
// The order counts: a later file's problem replaces an earlier one in the import's result. The
// account is the keychain entry, which differs from the file name for auth_format.txt.
constexpr std::array<HookFileInfo, 3> kHookFiles = {{
    {HookFile::url, "webhook_url", "webhook_url"},
    {HookFile::key, "webhook_key", "webhook_key"},
    {HookFile::auth, "auth_format.txt", "webhook_auth"},
}};

struct Last {
  std::mutex mutex;  // a leaf
  // Empty at the start and after a clean-up. A computed fingerprint contains the file names, so it
  // never equals the empty string and the next import runs in full.
  std::string fingerprint;
};
Last& LAST() {
  static Last last;
  return last;
}

bool eligible(const struct stat& st, uid_t owner) {
  return S_ISREG(st.st_mode) && st.st_uid == owner && st.st_size >= 0 &&
         static_cast<std::uint64_t>(st.st_size) <= kHookFileLimit;
}

// Gives one part per file, joined by '|'. A 12-byte webhook_url changed at 5 s and 7 ns gives
// "webhook_url:12:5000000007"; a missing or ineligible one gives "webhook_url:-". lstat makes a
// link count as ineligible instead of describing its target.
std::string fingerprint(const fs::path& dir, uid_t owner) {
  std::string out;
  for (const auto& file : kHookFiles) {
    if (!out.empty()) out += '|';
    out += file.name;
    struct stat st{};
    if (::lstat((dir / file.name).c_str(), &st) == 0 && eligible(st, owner)) {
      const std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      out += ':' + std::to_string(st.st_size) + ':' + std::to_string(nanos);
    } else {
      out += ":-";
    }
  }
  return out;
}

// The folder itself, never a link to one, owned by `owner`; its permissions tightened.
core::UniqueFd open_hook_dir(const fs::path& dir, uid_t owner) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) return {};
  return fd;
}

// An eligible hook file opened with `flags`, checked on its descriptor; invalid when it is none.
core::UniqueFd open_hook_file(int dir, const char* name, uid_t owner, int flags, struct stat& st) {
  // O_NONBLOCK keeps the open from hanging on a pipe put under this name; the check on the
  // descriptor then turns down whatever is not a regular file.
  core::UniqueFd fd(::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !eligible(st, owner)) return {};
  return fd;
}

// Acts when group or others have any permission: 0644 becomes the given mode, while 0400 is left
// alone.
void tighten(int fd, const struct stat& st, mode_t mode) {
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, mode);  // a failure leaves them as they were
}

// Accepts '!' to '~', so a space, a control character or a non-ASCII byte fails. Empty text
// passes; the caller checks the length.
bool printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 33 || c > 126) return false;
  return true;
}

}  // namespace

core::OrderedJson to_json(const HookImport& r) {
  core::OrderedJson out = core::OrderedJson::object();
  out["dir"] = r.dir;
  out["url_file"] = r.url_file;
  out["key_file"] = r.key_file;
  out["auth_file"] = r.auth_file;
  out["saved_url"] = r.saved_url;
  out["saved_key"] = r.saved_key;
  out["saved_auth"] = r.saved_auth;
  out["changed"] = r.changed;
  out["problem"] = r.problem ? core::OrderedJson(*r.problem) : core::OrderedJson(nullptr);
  return out;
}

fs::path hook_dir() { return home() / ".tolvekos/hook"; }

// When the home folder cannot be read the result is 0, so only files owned by root would then be
// eligible.
uid_t my_uid() {
  struct stat st{};
  return ::stat(home().c_str(), &st) == 0 ? st.st_uid : 0;
}

// Quotes need not match or pair up: each end loses all it has, and the second trim removes space
// that stood inside them.
std::string clean_hook_value(std::string_view text) {
  std::string_view value = core::trim(text);
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return std::string(core::trim(value));
}

// Text that names both schemes, or neither, gives "both".
std::string hook_auth_mode(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  const bool hmac = lower.find("hmac") != std::string::npos || lower.find("x-hub-signature") != std::string::npos ||
                    lower.find("sha256") != std::string::npos;
  const bool bearer = lower.find("bearer") != std::string::npos;
  if (hmac && !bearer) return "hmac";
  if (bearer && !hmac) return "Authorization: Bearer";
  return "both";
}

HookImport qv_hook_import(bool force) {
  const fs::path dir = hook_dir();
  const uid_t owner = my_uid();
  // Taken before any file is read, so a later edit that alters a size or time gives a different
  // fingerprint next time. Tightening permissions does not alter the modification time and so does
  // not cause another import.
  const std::string print = fingerprint(dir, owner);
  {
    // Comparing and replacing under one lock lets just one of two simultaneous unforced calls
    // import the same state.
    std::lock_guard lock(LAST().mutex);
    if (!force && print == LAST().fingerprint) {
      HookImport same;
      struct stat st{};
      same.dir = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      // A size is never negative, so a digit follows the colon for an eligible file and ":-" can
      // only mean there is none.
      same.url_file = print.find("webhook_url:-") == std::string::npos;
      same.key_file = print.find("webhook_key:-") == std::string::npos;
      same.auth_file = print.find("auth_format.txt:-") == std::string::npos;
      return same;
    }
    // Stored before the import and whatever its outcome, so a problem is reported once and not
    // again until a file changes, a clean-up runs or the caller forces it.
    LAST().fingerprint = print;
  }

  HookImport result;
  const core::UniqueFd folder = open_hook_dir(dir, owner);
  if (!folder) return result;
  struct stat folder_st{};
  if (::fstat(folder.get(), &folder_st) == 0) tighten(folder.get(), folder_st, 0700);
  result.dir = true;

  for (const auto& file : kHookFiles) {
    struct stat st{};
    const core::UniqueFd fd = open_hook_file(folder.get(), file.name, owner, O_RDONLY, st);
    if (!fd) continue;
    tighten(fd.get(), st, 0600);
    (file.kind == HookFile::url ? result.url_file : file.kind == HookFile::key ? result.key_file : result.auth_file) =
        true;
    auto text = read_at_most(fd.get(), kHookFileLimit, static_cast<std::size_t>(st.st_size));
    // The size is checked again because the file may have grown since fstat.
    if (!text || text->size() > kHookFileLimit || !core::is_valid_utf8(*text)) {
      result.problem = std::string("Couldn\u2019t read ") + file.name;
      continue;
    }
    std::string value;
    if (file.kind == HookFile::auth) {
      value = hook_auth_mode(*text);
    } else {
      value = clean_hook_value(*text);
      const bool url = file.kind == HookFile::url;
      const std::size_t longest = url ? 2048 : 4096;
      const bool valid = value.size() >= 8 && value.size() <= longest && printable_ascii(value) &&
                         (!url || value.starts_with("https://"));
      if (!valid) {
        result.problem = std::string(file.name) + (url ? " isn\u2019t a valid https address" : " doesn\u2019t look like a key");
        continue;
      }
    }
    if (auto stored = put(file.account, value); !stored) {
      result.problem = stored.error();
      continue;
    }
    (file.kind == HookFile::url ? result.saved_url : file.kind == HookFile::key ? result.saved_key : result.saved_auth) =
        true;
  }
  result.changed = result.saved_url || result.saved_key || result.saved_auth;
  return result;
}

int qv_hook_cleanup() {
  const fs::path dir = hook_dir();
  const uid_t owner = my_uid();
  int deleted = 0;
  if (const core::UniqueFd folder = open_hook_dir(dir, owner)) {
    for (const auto& file : kHookFiles) {
      struct stat st{};
      // Opened without O_TRUNC: the file keeps its length, and the zeros go over the old bytes.
      const core::UniqueFd fd = open_hook_file(folder.get(), file.name, owner, O_WRONLY, st);
      if (!fd) continue;
      // Zeros over what was there, on the device, before the name goes; failures ignored. A
      // file with other names is someone else's too: only our name goes.
      if (st.st_nlink == 1) {
        const std::string zeros(static_cast<std::size_t>(st.st_size), '\0');
        for (std::size_t done = 0; done < zeros.size();) {
          const ssize_t n = ::pwrite(fd.get(), zeros.data() + done, zeros.size() - done, static_cast<off_t>(done));
          // pwrite may write less than asked, so the loop goes on from done; an error or no
          // progress ends it, and the name is still removed.
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        (void)::fsync(fd.get());
      }
      // Counts names removed, including that of a hard-linked file that was not zeroed.
      if (::unlinkat(folder.get(), file.name, 0) == 0) ++deleted;
    }
  }
  ::rmdir(dir.c_str());  // only when empty; never follows a link
  {
    std::lock_guard lock(LAST().mutex);
    LAST().fingerprint.clear();
  }
  return deleted;
}

}  // namespace os
