/*
 * Turns the text of a desktop entry into a DesktopEntry through GLib's key-file reader, and
 * separately works out from the environment which folders hold such entries. Strings returned by
 * GLib are owned by smart pointers, and a missing key arrives as a null pointer that leaves its
 * field empty. No file is opened here: the caller supplies the bytes.
 */
#include "platform/desktop/desktop_entry.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace platform::desktop {
namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using Text = std::unique_ptr<gchar, GFree>;

Text text_of(GKeyFile* file, const char* key) { return Text(g_key_file_get_string(file, kGroup, key, nullptr)); }

// A missing or malformed flag reads as false, since GLib returns FALSE on error.
bool flag_of(GKeyFile* file, const char* key) { return g_key_file_get_boolean(file, kGroup, key, nullptr); }

// Exec is a quoted command line with field codes (%f, %u, ...); its first word is the program.
std::string program_of(const gchar* exec) {
  if (!exec) return {};
  gint argc = 0;
  gchar** argv = nullptr;
  // Fails on an empty command line or an unclosed quote, and argv is then left unset, so there is
  // nothing to free.
  if (!g_shell_parse_argv(exec, &argc, &argv, nullptr)) return {};
  std::string program = argc > 0 ? argv[0] : "";
  g_strfreev(argv);
  const auto slash = program.rfind('/');
  // "/usr/bin/foo %U" splits into two words, and the first gives "foo".
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

void add_absolute(std::vector<std::filesystem::path>& out, std::string_view folder) {
  if (!folder.empty() && folder.front() == '/') out.push_back(std::filesystem::path(folder) / "applications");
}

}  // namespace

std::optional<DesktopEntry> read_desktop_entry(std::string_view bytes) {
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  if (!g_key_file_has_group(file.get(), kGroup)) return std::nullopt;
  DesktopEntry entry;
  const Text name = text_of(file.get(), "Name");
  const Text type = text_of(file.get(), "Type");
  const Text exec = text_of(file.get(), "Exec");
  if (name) entry.name = name.get();
  entry.program = program_of(exec.get());
  if (const Text wm_class = text_of(file.get(), "StartupWMClass")) entry.startup_wm_class = wm_class.get();
  // g_strcmp0 accepts null, so an entry without Type is simply not listed.
  entry.listed = !entry.name.empty() && g_strcmp0(type.get(), "Application") == 0 && !flag_of(file.get(), "Hidden") &&
                 !flag_of(file.get(), "NoDisplay");
  return entry;
}

std::vector<std::filesystem::path> application_folders() {
  std::vector<std::filesystem::path> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) {
    add_absolute(out, data_home);
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    add_absolute(out, std::string(home) + "/.local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (true) {
    const auto colon = rest.find(':');
    // On the last folder colon is npos and substr takes all that remains. "/a::/b" yields "/a", ""
    // and "/b", of which add_absolute drops the empty one.
    add_absolute(out, rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace platform::desktop
