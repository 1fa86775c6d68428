/*
 * Describes, reads, opens, reveals and picks files for the front end, limited to regular files in
 * visible folders below the home directory. Each operation takes a path as text and sends it
 * through allowed, which resolves it and applies gate; opening, revealing and reading go on with
 * the resolved path. Reading applies gate a second time to the opened descriptor, since the name
 * may point elsewhere by then. Nothing is remembered between calls, so an earlier approval does
 * not carry over.
 */
#include "os/tdfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/base64.h"
#include "core/files.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "os/folders.h"
#include "os/paths.h"

namespace os {
namespace fs = std::filesystem;

namespace {

struct MimeRow {
  std::string_view extension, mime;
};
// Extensions stand in lower case without the dot, the form mime_for looks them up in.
constexpr std::array kMimeTypes = {
    MimeRow{"pdf", "application/pdf"}, MimeRow{"png", "image/png"},     MimeRow{"jpg", "image/jpeg"},
    MimeRow{"jpeg", "image/jpeg"},     MimeRow{"gif", "image/gif"},     MimeRow{"webp", "image/webp"},
    MimeRow{"svg", "image/svg+xml"},   MimeRow{"mp4", "video/mp4"},     MimeRow{"m4v", "video/mp4"},
    MimeRow{"mov", "video/quicktime"}, MimeRow{"webm", "video/webm"},   MimeRow{"txt", "text/plain"},
    MimeRow{"csv", "text/plain"},      MimeRow{"md", "text/plain"},
};
// Also marks types whose content is not delivered: td_read_file gives them no bytes.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Inside the canonical home, below it no hidden and no "Keychains" component.
core::Status gate(const fs::path& path, const fs::path& home) {
  if (!core::within(path, home)) return core::fail(kOutsideHome);
  // The components of home itself are not judged. For /home/user they are "/", "home" and "user",
  // so three are skipped and checking starts below them, down to the file name:
  // /home/user/docs/.x/a is refused at ".x". This relies on the containment check above.
  std::size_t skip = 0;
  for (const auto& part : home)
    if (!part.empty()) ++skip;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    const std::string& text = part.native();
    if (text.starts_with('.')) return core::fail(kHiddenFolder);
    if (text == "Keychains") return core::fail(kNotAllowed);
  }
  return {};
}

// Home is resolved like the paths compared with it; a symbolic link in it would otherwise make its
// own files look foreign.
core::Result<fs::path> canonical_home() { return canonical_path(home()); }

}  // namespace

core::OrderedJson to_json(const TdFile& file) {
  core::OrderedJson out = core::OrderedJson::object();
  out["name"] = file.name;
  out["path"] = file.path;
  out["size"] = file.size;
  out["mime"] = file.mime;
  // The key is present even without bytes, with null as its value.
  out["b64"] = file.b64 ? core::OrderedJson(*file.b64) : core::OrderedJson(nullptr);
  return out;
}

core::Result<fs::path> allowed(const std::string& path) {
  auto canon = canonical_path(path);
  if (!canon) return core::fail(kNotFound);
  const fs::path home = TRY(canonical_home());
  // Comes before the stat, so a path outside the home gets the same answer whatever lies there.
  TRY(gate(*canon, home));
  struct stat st{};
  if (::stat(canon->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail(kNotAFile);
  return *canon;
}

std::string mime_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot starts a hidden name and not an extension, so ".pdf" has no type, while
  // "Photo.JPG" becomes image/jpeg.
  if (dot == std::string_view::npos || dot == 0) return std::string(kOctetStream);
  const std::string extension = core::ascii_lower(file_name.substr(dot + 1));
  for (const auto& row : kMimeTypes)
    if (row.extension == extension) return std::string(row.mime);
  return std::string(kOctetStream);
}

core::Result<TdFile> td_read_file(const std::string& path, bool want_bytes) {
  const fs::path canon = TRY(allowed(path));
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the check;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  core::UniqueFd fd(::open(canon.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return core::fail(core::os_error_text(errno));
  struct stat st{};
  // Asks the descriptor and not the path, so type and size belong to the file that was opened.
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::fail(kNotAFile);
  // The gate again, on what was opened: a swap after the check cannot lead elsewhere.
  TRY(gate(TRY(path_of(fd.get())), TRY(canonical_home())));

  TdFile out;
  const std::string name = canon.filename().native();
  // JSON text needs valid UTF-8, which file names need not be; the type is still taken from the
  // undecoded name.
  out.name = core::decode_lossy(name);
  out.path = core::decode_lossy(canon.native());
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mime = mime_for(name);
  const std::size_t limit = out.mime.starts_with("video/") ? kVideoReadLimit : kReadLimit;
  // A file of exactly the limit is still read; a larger one is described with b64 left empty and
  // no error.
  if (want_bytes && out.mime != kOctetStream && out.size <= limit) {
    const std::string bytes = TRY(read_at_most(fd.get(), limit, static_cast<std::size_t>(out.size)));
    if (bytes.size() <= limit) out.b64 = core::base64_encode(bytes);  // else grown past the limit: described only
  }
  return out;
}

bool td_open_file(platform::Launcher& launcher, const std::string& path, bool /*preview*/) {
  // There is no one previewer to name here; the default application opens it.
  auto canon = allowed(path);
  // False stands for a refused path and a failed launch alike.
  return canon && launcher.open(canon->native(), platform::Wait::finished).has_value();
}

bool td_reveal_file(platform::Launcher& launcher, const std::string& path) {
  auto canon = allowed(path);
  return canon && launcher.reveal(*canon, platform::Wait::finished).has_value();
}

std::optional<std::string> td_pick_file(platform::FileChooser& chooser) {
  auto picked = chooser.choose_file(kPickPrompt);
  // A cancelled dialog and a file that is not allowed look the same to the caller.
  if (!picked || !allowed(*picked)) return std::nullopt;
  // Returned as chosen, not in resolved form; later calls resolve and check it again.
  return picked;
}

}  // namespace os
