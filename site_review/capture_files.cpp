#include "site_review/capture_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "core/base64.h"
#include "core/text.h"
#include "platform/opener.h"
#include "site_review/tool_run.h"

namespace site_review::capture {
namespace {

namespace fs = std::filesystem;

struct Opened {
  std::unique_ptr<detail::Fd> fd;
  fs::path real;  // where the descriptor's file lies now
};

// Opens a path inside the sessions root, then checks again where the opened file really is,
// so a link swapped in between the check and the open cannot lead outside.
std::optional<Opened> open_inside(std::string_view path, int flags) {
  auto canonical = inside_sessions(fs::path(path));
  if (!canonical) return std::nullopt;
  auto fd = std::make_unique<detail::Fd>(::open(canonical->c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (fd->get() < 0) return std::nullopt;
  char target[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd->get());
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  auto real = inside_sessions(fs::path(std::string(target, static_cast<std::size_t>(n))));
  if (!real) return std::nullopt;
  return Opened{std::move(fd), std::move(*real)};
}

// Reads the descriptor to its end, at most `limit` bytes; none on a read error or beyond it.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

core::Status reveal_in_folder(const fs::path& item) {
  return platform::default_opener()->open(item.parent_path().string());
}

}  // namespace

std::string sr_sessions_root() { return detail::path_text(sessions_root().string()); }

core::Json sr_read_image(std::string_view path) {
  // Non-blocking, so a FIFO planted in the root cannot hold the open.
  auto opened = open_inside(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return nullptr;
  struct stat st{};
  if (::fstat(opened->fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxCaptureBytes)
    return nullptr;
  auto bytes = read_all(opened->fd->get(), kMaxCaptureBytes);
  if (!bytes) return nullptr;
  return "data:image/png;base64," + core::base64_encode(*bytes);
}

bool sr_reveal(const Settings& settings, std::string_view path) {
  auto opened = open_inside(path, O_PATH);
  if (!opened) return false;
  auto shown = settings.reveal ? settings.reveal(opened->real) : reveal_in_folder(opened->real);
  return shown.has_value();
}

bool sr_trash_image(std::string_view date, std::string_view name) {
  auto day = day_dir(date);
  if (!day) return false;
  const std::string safe = safe_name(name);
  if (safe.empty() || safe.starts_with("deleted-")) return false;
  return ::rename((*day / safe).c_str(), (*day / ("deleted-" + safe)).c_str()) == 0;
}

core::Json sr_choose_folder(const Settings& settings, const std::optional<std::string>& start) {
  std::vector<std::string> args = {"--file-selection", "--directory", "--title", std::string(kFolderPrompt)};
  std::error_code ec;
  if (start && fs::is_directory(*start, ec)) {
    // A trailing slash makes the dialog open inside the folder rather than select it.
    args.push_back("--filename");
    args.push_back(start->ends_with('/') ? *start : *start + "/");
  }
  auto out = detail::run_tool({.program = settings.folder_dialog, .args = std::move(args)});
  if (!out || !out->success()) return nullptr;
  std::string chosen(core::trim(core::decode_lossy(out->out)));
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  if (chosen.empty()) return nullptr;
  return chosen;
}

bool sr_screen_ok(const Settings& settings) { return settings.permissions->screen_capture_allowed(); }

bool sr_screen_ask(const Settings& settings) { return settings.permissions->request_screen_capture(); }

}  // namespace site_review::capture
