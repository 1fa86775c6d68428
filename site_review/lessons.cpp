/*
 * Prepares a project folder in a fixed order: check the folder, create the lessons file if stat
 * finds none, then read the instruction file and rewrite it only when it lacks the rule line. The
 * first failing step ends the call, so a new lessons file stays behind when the instruction file
 * cannot be read. No state is kept between calls; what is on disk decides what remains to be done.
 */
#include "site_review/lessons.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/os_error.h"
#include "core/text.h"

namespace site_review::review {

// Edits here reach only folders that have no lessons file yet, and the tests pin the byte length
// and a golden copy.
const std::string_view kFirstLessons =
    "# Site review lessons\n"
    "\n"
    "General site review rules. They apply to every generated site and preview, not just the one where the mistake was found. Read them all before any site/generator work, and follow every rule. Add or update a rule after each fix. Keep the rules short and generic, and merge duplicates.\n"
    "\n"
    "## Rules\n"
    "\n"
    "- **Contrast:** meet WCAG AA contrast on every surface, including cards, overlays, buttons and fine print.\n"
    "- **Dark backgrounds:** never put dark text on a dark background. Check every text-on-dark section.\n"
    "- **Logos:** a logo never shows a visible box around it. Knock out the background or match it to the surface. Use a dark-background logo variant for dark footers and headers.\n"
    "- **Navigation:** the main nav fits on one line at every breakpoint where it is shown inline.\n"
    "- **CTAs:** no orphaned circle or \"magnetic\" CTAs floating without context.\n"
    "- **Pinned and scroll-hijack sections:** they must fit their content (carousel, paragraphs) inside the viewport at phone (390×844), iPad (820×1180) and desktop (1440×900). Nothing may be clipped or unreachable.\n"
    "- **Floating CTAs:** floating or sticky CTAs never cover text or other controls.\n"
    "- **Balanced layouts:** never leave content on the left with an empty right half. Fill or rebalance the space.\n"
    "- **Bespoke feel:** each site must feel bespoke, and not like a reskinned template.\n";

namespace {

namespace fs = std::filesystem;
using core::fail;

constexpr std::size_t kMaxInstructionBytes = 16 * 1024 * 1024;

// Made only when nothing is there: an existing file, even one made a moment ago, stays as it is.
core::Status write_new_lessons(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Another process can create the file between the caller's stat and this open; O_EXCL then
    // refuses, and that counts as done.
    if (errno == EEXIST) return {};
    return fail(fmt::format("cannot create {}: {}", file.string(), core::os_error_text(errno)));
  }
  std::string_view rest = kFirstLessons;
  int error = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close; an earlier error is kept, being the
  // first cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return fail(fmt::format("cannot write {}: {}", file.string(), core::os_error_text(error)));
  return {};
}

}  // namespace

core::Result<bool> sr_ensure_lessons(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(kNoSuchFolder);
  const fs::path lessons = fs::path(folder) / kLessonsName;
  struct stat st{};
  if (::stat(lessons.c_str(), &st) != 0) TRY(write_new_lessons(lessons));

  const fs::path instructions = fs::path(folder) / kInstructionsName;
  std::string old;
  if (auto text = core::read_file(instructions, kMaxInstructionBytes)) {
    // Refused before the instruction file is touched, so it keeps its bytes.
    if (!core::is_valid_utf8(*text))
      return fail(fmt::format("cannot read {}: {}", instructions.string(), core::os_error_text(EILSEQ)));
    old = std::move(*text);
  } else if (text.error().kind != core::ReadErrorKind::not_found) {
    return fail(text.error().message);
  }
  if (old.find(kRuleLine) != std::string::npos) return true;

  std::string updated;
  if (old.empty()) {
    updated = "# CLAUDE.md\n\n";
  } else {
    // Only the end loses its white space; a file of white space alone counts as not empty.
    const std::string_view kept = core::trim(old);
    // Trimming yields a view into the old text, so its offset plus its length is where the kept
    // part ends: for two spaces, "indented", a newline and "last", that is 2 + 13 = 15, and the
    // leading spaces stay.
    const std::size_t end = kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - old.data()) + kept.size();
    updated = old.substr(0, end) + "\n\n";
  }
  updated.append(kRuleLine);
  updated += '\n';

  // Replaced whole beside its real file (the target of a link), keeping that file's mode.
  fs::path target = instructions;
  // Replacing the link itself would leave a regular file there and the shared target without the
  // rule.
  if (fs::is_symlink(instructions, ec)) {
    fs::path real = fs::canonical(instructions, ec);
    if (!ec) target = real;
  }
  std::optional<mode_t> mode;
  // Without a file the mode stays empty; the mask drops the file type bits.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  TRY(core::replace_file(target, updated, {.sync = true, .mode = mode}));
  return true;
}

}  // namespace site_review::review
