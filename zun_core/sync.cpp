/*
 * Exchanges JSON documents with another program through two files, polling one and replacing the
 * other. The caller keeps the inbox's modification stamp and hands it back, so a poll runs from
 * cheap to costly: stat, stamp comparison, bounded read, UTF-8 check, parse, schema check.
 * Unparsable JSON and a wrong schema are ordinary answers with an "error" key, while failed reads
 * and invalid UTF-8 are the Result's error. The inbox path comes from the workspace and may lie
 * outside sync_dir(), where the README and outbox are kept.
 */
#include "zun_core/sync.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/files.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "workspace/workspace.h"
#include "zun_core/folders.h"

namespace zun_core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema = "tolvekos.sync.v1";
// PathsReportTheFolderAndLeaveTheReadmeOnce checks this text's length (253 bytes) and its opening,
// so an edit here needs one there.
constexpr std::string_view kReadme =
    "TolvekOS <-> your agent sync folder.\n"
    "inbox.json  : written by your agent's side, read by TolvekOS.\n"
    "outbox.json : written by TolvekOS, read by your agent's side.\n"
    "Schema: sync-schema.md (tolvekos.sync.v1). No keys or message bodies belong in these files.\n";

// Whole milliseconds since the epoch, 0 before it.
std::uint64_t stamp_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  // The fraction is cut, not rounded: 5 s and 1999999 ns give 5001.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Created only when missing: an edited README stays as it is.
void write_readme(const fs::path& file) {
  // O_EXCL makes the kernel decide: a README that appeared after the caller's stat is not touched.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  (void)core::write_all(fd, kReadme);  // a short README is left as it is
  ::close(fd);
}

std::size_t array_length(const core::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? it->size() : 0;
}

core::OrderedJson answer(const char* first_key, core::OrderedJson first, std::uint64_t mtime) {
  core::OrderedJson out = core::OrderedJson::object();
  out[first_key] = std::move(first);
  out["mtimeMs"] = mtime;
  return out;
}

}  // namespace

fs::path sync_dir() {
  fs::path dir = app_dir() / "sync";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

core::OrderedJson sync_paths() {
  const fs::path dir = sync_dir();
  struct stat st{};
  if (::stat((dir / "README.txt").c_str(), &st) != 0) write_readme(dir / "README.txt");
  core::OrderedJson out = core::OrderedJson::object();
  out["dir"] = core::decode_lossy(dir.string());
  out["inbox"] = core::decode_lossy(workspace::sync_inbox().string());
  out["outbox"] = core::decode_lossy((dir / "outbox.json").string());
  return out;
}

core::Result<core::OrderedJson> sync_poll(std::optional<std::uint64_t> last_mtime_ms) {
  const fs::path inbox = workspace::sync_inbox();
  struct stat st{};
  if (::stat(inbox.c_str(), &st) != 0) return core::OrderedJson(nullptr);
  // Taken before the read: if the inbox is replaced in between, the answer carries the older stamp
  // and the next poll reads again. A stamp taken afterwards could hide the new document.
  const std::uint64_t stamp = stamp_of(st);
  // An empty optional equals no stamp, so a first poll reads. Any difference counts, even an older
  // time.
  if (last_mtime_ms == stamp) return core::OrderedJson(nullptr);

  auto text = core::read_file(inbox, kMaxInboxBytes);
  if (!text) return core::fail(core::os_error_text(text.error().os_error));
  if (!core::is_valid_utf8(*text)) return core::fail(core::os_error_text(EILSEQ));
  auto doc = core::parse_strict(*text);
  // With 0 handed back, the next poll tries the file again, which suits one caught half-written. A
  // wrong schema carries the real stamp and is not reported again until the file changes.
  if (!doc) return answer("error", "unreadable", 0);
  const core::Json& inbox_doc = *doc;
  if (!inbox_doc.is_object() || inbox_doc.value("schema", core::Json()) != kSchema)
    return answer("error", "wrong-schema", stamp);

  const core::Json seq = inbox_doc.value("seq", core::Json());
  // For the log line only; a negative or fractional seq still reaches the caller unchanged.
  const std::uint64_t seq_number = seq.is_number_unsigned() ? seq.get<std::uint64_t>() : 0;
  log("sync inbox read seq=" + std::to_string(seq_number) + " tasks=" +
      std::to_string(array_length(inbox_doc, "tasks")) + " needs=" + std::to_string(array_length(inbox_doc, "needs")));
  return answer("data", core::to_ordered(inbox_doc), stamp);
}

core::Result<bool> sync_write_outbox(core::Json doc) {
  const fs::path dir = sync_dir();
  // Must precede the assignment below, which would turn a null into an object holding only
  // "device".
  if (!doc.is_object()) return core::fail("Outbox must be a JSON object");
  doc["device"] = "tolvekos-mac";
  auto written = core::replace_file_detailed(dir / "outbox.json", core::dump_pretty(doc),
                                             {.temp_name = "outbox.json.tmp"});
  if (!written) return core::fail(core::os_error_text(written.error().os_error));
  return true;
}

}  // namespace zun_core
