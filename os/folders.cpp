/*
 * Finds the user's home folder, builds the application's folders below it and turns free text into
 * a file name. files_dir goes through app_dir, and that through home, on each call. Nothing is
 * cached, so a changed HOME takes effect at once.
 */
#include "os/folders.h"

#include <pwd.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "core/files.h"
#include "core/text.h"

namespace os {
namespace fs = std::filesystem;

namespace {

// Starts with the buffer size the system suggests, or 4096 bytes when it gives none, and doubles
// on ERANGE. From 4096 that is at most eight doublings: at 1 MiB a further ERANGE ends the search.
fs::path account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // pw_dir points into buffer, so the returned path has to copy it before the buffer goes.
    if (rc == 0 && found && found->pw_dir && *found->pw_dir) return found->pw_dir;
    return "/nonexistent";
  }
}

fs::path made(fs::path folder) {
  (void)core::create_dirs(folder, 0777);  // failures surface at the caller's file operation
  return folder;
}

bool kept(UChar32 c) {
  if (c == ' ' || c == '-' || c == '.' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

fs::path home() {
  if (const char* value = std::getenv("HOME"); value && core::is_valid_utf8(value)) return value;
  return account_home();
}

fs::path app_dir() { return made(home() / "Library/Application Support" / applog::kIdentifier); }

fs::path files_dir() { return made(app_dir() / "files"); }

std::string safe_name(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t start = i;
    UChar32 c;
    // Moves i past one sequence and makes c negative when it is ill-formed; the bytes from start
    // to i are then copied whole.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && kept(c))
      mapped.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else
      mapped += '_';
  }
  // Tabs and line breaks are '_' by now, so only spaces are trimmed.
  std::string_view rest = core::trim(mapped);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  return rest.empty() ? std::string("file") : std::string(rest);
}

}  // namespace os
