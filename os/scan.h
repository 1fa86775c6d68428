#pragma once
// The consented metadata scan: names and metadata only, never a file's contents. Which known
// AI and chat apps are installed, which AI command-line tools are present, whether Mail and
// Messages exist, which kinds of mail accounts the system holds, and which folders look like
// active projects. Every unreadable source contributes nothing; the scan never fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/launcher.h"
#include "platform/settings_panes.h"

namespace os {

inline constexpr const char* kScanConsent = "Agree to a local metadata scan first.";
inline constexpr const char* kUnknownPane = "unknown pane";

struct FoundApp {
  std::string id, name, path;
};

struct MailKind {
  std::string kind;
  std::int64_t count = 0;
};

struct ProjectFolder {
  std::string name, path;
  bool git = false;
  std::int64_t modified_at = 0;  // seconds since the epoch; 0 when no time could be read
  std::optional<std::string> domain;
};

struct MacScan {
  std::vector<ProjectFolder> projects;
  std::vector<FoundApp> recent_apps;
  std::vector<FoundApp> apps;
  std::vector<FoundApp> clis;
  bool mail_app = false;
  std::optional<std::vector<MailKind>> mail_kinds;  // nullopt: the accounts database exists but could not be read
  bool messages_app = false;
  std::string scanned_at;  // local RFC 3339 with the offset
};
core::OrderedJson to_json(const MacScan& scan);

// Where the scan looks. scan_settings() gives the places of the running account.
struct ScanSettings {
  std::vector<std::filesystem::path> project_roots;
  std::vector<std::filesystem::path> tool_folders;
  std::filesystem::path accounts_database;
  std::filesystem::path mail_app = "/System/Applications/Mail.app";
  std::filesystem::path messages_app = "/System/Applications/Messages.app";
  int entry_budget = 5000;                          // directory entries, shared by all roots
  int deepest_level = 3;                            // roots' own entries are level 0
  std::size_t max_projects = 150;
  std::chrono::seconds recent{std::chrono::days(90)};
};
// Roots: <home>/Projects, Developer, Documents. Tools: Homebrew's Linux folder, /usr/local/bin,
// /usr/bin, then the home folder's .local/bin, .npm-global/bin, .claude/local, .cargo/bin,
// .bun/bin, .cursor/bin and each .nvm/versions/node/<entry>/bin. The accounts database:
// <home>/Library/Accounts/Accounts4.sqlite.
ScanSettings scan_settings();

// The project folders under the roots, newest first, within the budget, levels and cap.
std::vector<ProjectFolder> find_projects(const ScanSettings& settings, std::int64_t now_seconds);

// Logs the start and the findings; `launcher` gives the installed applications.
MacScan scan(const ScanSettings& settings, platform::Launcher& launcher, const core::Clock& clock);

// The command: kScanConsent (and nothing else happens) unless `consent`.
core::Result<core::OrderedJson> mac_scan_run(bool consent, const ScanSettings& settings, platform::Launcher& launcher,
                                             const core::Clock& clock = core::system_clock());

// "full-disk", "automation", "internet-accounts"; kUnknownPane for any other name.
core::Result<bool> mac_open_pane(platform::SettingsPanes& panes, const std::string& pane);

}  // namespace os
