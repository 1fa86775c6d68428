/*
 * Gathers a metadata snapshot from desktop entries, tool folders, project roots and an accounts
 * database, and turns it into JSON. mac_scan_run checks consent, scan calls the finders one after
 * another, and to_json lays out the result. A source that cannot be read adds nothing, except that
 * an unreadable database is kept apart from a missing one. ProjectWalk carries state from root to
 * root, one entry budget and one list of findings, so it walks all roots before its result is
 * taken. mac_open_pane stands apart and maps a name to a settings pane.
 */
#include "os/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "core/regex.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/unique_dir.h"
#include "log/log.h"
#include "os/folders.h"

namespace os {
namespace fs = std::filesystem;

namespace {

// bundles lists the accepted entry names, the preferred one first. The views point at string
// literals, so they stay valid for the whole run.
struct KnownApp {
  std::string_view id, name;
  std::vector<std::string_view> bundles;  // without ".app": the Name of a desktop entry
};
const std::array<KnownApp, 6>& known_apps() {
  static const std::array<KnownApp, 6> apps = {{
      {"chatgpt", "ChatGPT", {"ChatGPT"}},
      {"claude", "Claude", {"Claude"}},
      {"perplexity", "Perplexity", {"Perplexity"}},
      {"grokbot", "Grok Bot", {"Grok Bot"}},
      {"cursor", "Cursor", {"Cursor"}},
      {"whatsapp", "WhatsApp", {"WhatsApp", "WhatsApp Desktop"}},
  }};
  return apps;
}

// The id that is reported, then the file name looked for in the tool folders.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKnownTools = {{
    {"claude-cli", "claude"},
    {"codex-cli", "codex"},
    {"gemini-cli", "gemini"},
    {"openclaw-cli", "openclaw"},
    {"hermes-cli", "hermes"},
}};

// Compared without regard to ASCII case, so "iCloud" in the database matches "icloud" here. Kinds
// outside this list are left out of the result.
constexpr std::array<std::string_view, 11> kMailKinds = {"aol",     "imap",      "yahoo",      "google",
                                                         "icloud",  "outlook",   "hotmail",    "exchange",
                                                         "fastmail", "office 365", "microsoft exchange"};

// Compared exactly and at every level: "Library" is skipped, "library" would be walked.
constexpr std::array<std::string_view, 6> kSkippedFolders = {"dist", "build", "target", "vendor", "Library",
                                                             "node_modules"};

// stat follows links, so a dangling link counts as absent, as does a path that fails for another
// reason, such as a parent folder that may not be searched.
bool present(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// File names on Linux are plain bytes while JSON strings are Unicode text, so paths are converted
// before they are reported.
std::string text(const fs::path& path) { return core::decode_lossy(path.native()); }

// Folder precedence outranks name preference: with "WhatsApp Desktop" in the first folder and
// "WhatsApp" in the second, the first folder's entry is reported. Each known app gives at most one
// result, in the order of known_apps().
std::vector<FoundApp> find_apps(platform::Launcher& launcher) {
  const auto entries = launcher.applications();
  // The desktop's folders in their order of precedence, as the entries came.
  std::vector<fs::path> folders;
  for (const auto& entry : entries)
    if (std::find(folders.begin(), folders.end(), entry.entry.parent_path()) == folders.end())
      folders.push_back(entry.entry.parent_path());
  std::vector<FoundApp> found;
  for (const auto& app : known_apps()) {
    // Points into entries, which stays unchanged until the function returns.
    const platform::DesktopApp* hit = nullptr;
    for (const auto& folder : folders) {
      for (std::string_view bundle : app.bundles) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const platform::DesktopApp& e) {
          return e.name == bundle && e.entry.parent_path() == folder;
        });
        if (it != entries.end()) {
          hit = &*it;
          break;
        }
      }
      // The break above leaves only the loop over names; without this one a later folder could
      // replace the hit.
      if (hit) break;
    }
    if (hit) found.push_back({std::string(app.id), std::string(app.name), text(hit->entry)});
  }
  return found;
}

// The first folder holding a regular file of that name wins. stat follows links, so a link to a
// program counts and is reported by the link's path; a folder of that name is passed over and the
// search goes on. Execute permission is not tested.
std::vector<FoundApp> find_tools(const std::vector<fs::path>& folders) {
  std::vector<FoundApp> found;
  for (const auto& [id, program] : kKnownTools) {
    for (const auto& folder : folders) {
      const fs::path candidate = folder / program;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found.push_back({std::string(id), std::string(program), text(candidate)});
        break;
      }
    }
  }
  return found;
}

// The newest modification time in whole seconds among these paths (links not followed);
// 0 when none has one at or after the epoch.
std::int64_t newest(std::initializer_list<fs::path> paths) {
  std::int64_t best = 0;
  for (const auto& path : paths) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
      best = std::max<std::int64_t>(best, st.st_mtim.tv_sec);
  }
  return best;
}

// Keeps a reference to the settings, which must outlive the walk.
class ProjectWalk {
 public:
  // The pattern needs at least two characters before the final dot and one of the listed endings:
  // "site.io" matches, "a.io" does not. (?i) lets capitals match too.
  ProjectWalk(const ScanSettings& settings, std::int64_t now)
      : settings_(settings), budget_(settings.entry_budget), now_(now),
        domain_(core::Regex::compile(R"((?i)^[a-z0-9][a-z0-9.-]+\.(com|org|net|co|io|dev|app|ai)$)")) {}

  // Goes depth first: visit calls back here with level + 1, so one subfolder is finished before
  // the next entry is read. When the budget ends, which entries stay unseen depends on the order
  // readdir gives. A missing or unreadable folder is simply passed over.
  void walk(const fs::path& folder, int level) {
    if (level > settings_.deepest_level || budget_ <= 0) return;
    core::UniqueDir dir(::opendir(folder.c_str()));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;  // not entries of the folder
      if (budget_ <= 0) return;
      // Charged before the filters, so plain files and skipped names cost as much as folders: 5000
      // files in the first root use up a budget of 5000 and later roots are not opened.
      --budget_;
      if (name.starts_with('.') ||
          std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end())
        continue;
      if (!is_folder(dirfd(dir.get()), *entry)) continue;
      visit(folder / entry->d_name, level);
    }
  }

  // Sorting comes before the cut, so the cap drops the oldest. The path breaks ties, which makes
  // the result independent of the listing order. The list is moved out, so this is called once,
  // after the last walk.
  std::vector<ProjectFolder> take() {
    std::sort(found_.begin(), found_.end(), [](const ProjectFolder& a, const ProjectFolder& b) {
      return a.modified_at != b.modified_at ? a.modified_at > b.modified_at : a.path < b.path;
    });
    if (found_.size() > settings_.max_projects) found_.resize(settings_.max_projects);
    return std::move(found_);
  }

 private:
  // The folder itself, never a link to one; the listing's type, or lstat when it has none.
  static bool is_folder(int dir_fd, const dirent& entry) {
    // A link has its own type and is refused here, which also keeps the walk from following link
    // cycles.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st{};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // Listing and descending are separate decisions: an old plain folder is not listed but still
  // walked, while a repository is not entered even when it is too old to list.
  void visit(const fs::path& path, int level) {
    // An entry of any type counts, including the .git file that worktrees and submodules have
    // instead of a folder.
    const bool git = present(path / ".git");
    // Staging or committing changes these files without necessarily touching the project folder's
    // own time, so the newest of the three decides.
    const std::int64_t modified = newest({path, path / ".git/index", path / ".git/logs/HEAD"});
    // A clock before the epoch makes everything recent.
    const std::int64_t age = std::max<std::int64_t>(0, now_ - modified);
    // The limit is inclusive: exactly 90 days still counts with the default settings. An
    // unreadable time gives modified 0, hence an age equal to now_.
    if (age <= settings_.recent.count() && (git || level == 0)) {
      std::string name = core::decode_lossy(path.filename().native());
      std::optional<std::string> domain;
      // A pattern that failed to compile leaves the field empty. name is copied because the next
      // line moves it away.
      if (domain_ && domain_->contains(name)) domain = name;
      found_.push_back({std::move(name), text(path), git, modified, std::move(domain)});
    }
    if (!git) walk(path, level + 1);
  }

  const ScanSettings& settings_;
  int budget_;
  std::int64_t now_;
  core::Result<core::Regex> domain_;
  std::vector<ProjectFolder> found_;
};

// A database that is not there gives an empty list, one that cannot be opened or queried gives
// nullopt; to_json writes these as [] and null.
std::optional<std::vector<MailKind>> mail_kinds(const fs::path& database) {
  struct stat st{};
  if (::stat(database.c_str(), &st) != 0) return std::vector<MailKind>{};
  auto db = core::sqlite::Database::open_immutable(database);
  if (!db) return std::nullopt;
  // Counts active accounts only, one row per description. The inner join drops accounts whose type
  // has no row.
  auto rows = db->prepare(
      "SELECT t.ZACCOUNTTYPEDESCRIPTION, COUNT(*) FROM ZACCOUNT a JOIN ZACCOUNTTYPE t ON a.ZACCOUNTTYPE = t.Z_PK "
      "WHERE a.ZACTIVE = 1 GROUP BY t.ZACCOUNTTYPEDESCRIPTION");
  if (!rows) return std::nullopt;
  std::vector<MailKind> kinds;
  // A failed step ends the loop just as the last row does, keeping the kinds read so far.
  while (rows->step().value_or(false)) {
    auto kind = rows->optional_text(0);
    auto count = rows->integer(1);
    // The outer test is for a failed read, the inner one for an SQL NULL, as in a type without a
    // description.
    if (!kind || !*kind || !count) continue;
    const bool reported = std::any_of(kMailKinds.begin(), kMailKinds.end(),
                                      [&](std::string_view k) { return core::ascii_iequals(k, **kind); });
    if (reported) kinds.push_back({std::move(**kind), *count});
  }
  return kinds;
}

core::OrderedJson app_json(const FoundApp& app) {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = app.id;
  out["name"] = app.name;
  out["path"] = app.path;
  return out;
}

core::OrderedJson apps_json(const std::vector<FoundApp>& apps) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& app : apps) out.push_back(app_json(app));
  return out;
}

}  // namespace

// The assignments follow the order the keys are to have in the output, so moving one changes the
// JSON.
core::OrderedJson to_json(const MacScan& scan) {
  core::OrderedJson projects = core::OrderedJson::array();
  for (const auto& p : scan.projects) {
    core::OrderedJson project = core::OrderedJson::object();
    project["name"] = p.name;
    project["path"] = p.path;
    project["git"] = p.git;
    project["modifiedAt"] = p.modified_at;
    project["domain"] = p.domain ? core::OrderedJson(*p.domain) : core::OrderedJson(nullptr);
    projects.push_back(std::move(project));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["projects"] = std::move(projects);
  out["recentApps"] = apps_json(scan.recent_apps);
  out["apps"] = apps_json(scan.apps);
  out["clis"] = apps_json(scan.clis);
  out["mailApp"] = scan.mail_app;
  if (scan.mail_kinds) {
    core::OrderedJson kinds = core::OrderedJson::array();
    for (const auto& k : *scan.mail_kinds) kinds.push_back({{"kind", k.kind}, {"count", k.count}});
    out["mailKinds"] = std::move(kinds);
  } else {
    out["mailKinds"] = nullptr;
  }
  out["messagesApp"] = scan.messages_app;
  out["scannedAt"] = scan.scanned_at;
  return out;
}

// One ProjectWalk serves all roots, so roots named earlier have first claim on the budget.
std::vector<ProjectFolder> find_projects(const ScanSettings& settings, std::int64_t now_seconds) {
  ProjectWalk walk(settings, now_seconds);
  for (const auto& root : settings.project_roots) walk.walk(root, 0);
  return walk.take();
}

// The order of the tool folders matters, since find_tools reports the first hit.
ScanSettings scan_settings() {
  const fs::path base = home();
  ScanSettings settings;
  settings.project_roots = {base / "Projects", base / "Developer", base / "Documents"};
  settings.tool_folders = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin"};
  for (const char* folder : {".local/bin", ".npm-global/bin", ".claude/local", ".cargo/bin", ".bun/bin", ".cursor/bin"})
    settings.tool_folders.push_back(base / folder);
  const fs::path nvm = base / ".nvm/versions/node";
  // Adds a bin folder for each entry without checking that it exists; find_tools just finds
  // nothing there. Without an nvm folder the list stays as it is.
  if (core::UniqueDir dir(::opendir(nvm.c_str())); dir) {
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") settings.tool_folders.push_back(nvm / entry->d_name / "bin");
    }
  }
  settings.accounts_database = base / "Library/Accounts/Accounts4.sqlite";
  return settings;
}

// Does not ask for consent itself; mac_scan_run is the gate in front of it.
MacScan scan(const ScanSettings& settings, platform::Launcher& launcher, const core::Clock& clock) {
  applog::app_log_line("[scan] user-initiated scan (names + metadata only)");
  MacScan out;
  out.apps = find_apps(launcher);
  out.clis = find_tools(settings.tool_folders);
  out.projects = find_projects(settings, core::unix_seconds(clock.now()));
  // This desktop records no application use: recent apps stay empty.
  out.mail_app = present(settings.mail_app);
  out.mail_kinds = mail_kinds(settings.accounts_database);
  out.messages_app = present(settings.messages_app);
  out.scanned_at = core::rfc3339_local(clock.now());
  // In the log, -1 marks a database that could not be read, and 0 one that is missing or holds no
  // reported kind.
  const long kinds = out.mail_kinds ? static_cast<long>(out.mail_kinds->size()) : -1;
  applog::app_log_line("[scan] found apps=" + std::to_string(out.apps.size()) + " clis=" +
                       std::to_string(out.clis.size()) + " mailKinds=" + std::to_string(kinds));
  return out;
}

core::Result<core::OrderedJson> mac_scan_run(bool consent, const ScanSettings& settings, platform::Launcher& launcher,
                                             const core::Clock& clock) {
  if (!consent) return core::fail(kScanConsent);
  return to_json(scan(settings, launcher, clock));
}

core::Result<bool> mac_open_pane(platform::SettingsPanes& panes, const std::string& pane) {
  static constexpr std::array<std::pair<std::string_view, platform::SettingsPane>, 3> kPanes = {{
      {"full-disk", platform::SettingsPane::full_disk_access},
      {"automation", platform::SettingsPane::automation},
      {"internet-accounts", platform::SettingsPane::internet_accounts},
  }};
  for (const auto& [name, which] : kPanes) {
    if (name != pane) continue;
    // TRY passes a failure on to the caller, so true is returned only after the pane opened.
    TRY(panes.open(which));
    return true;
  }
  return core::fail(kUnknownPane);
}

}  // namespace os
