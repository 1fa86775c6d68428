/*
 * Hands links, paths and applications to the platform's launcher and tells which of the given
 * names are running. A target is opened if it passes the link rules or exists on disk; otherwise
 * the answer is "not found". Errors from the launcher travel up to the caller, while an
 * application that is not listed is a plain false.
 */
#include "os/open.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "core/text.h"

namespace os {
namespace {

constexpr std::string_view kGrokSidebar = "grokbot://app/v1/sidebar?target=webhook-key&automation=tolvekos-chat";
constexpr std::string_view kGrokAgentPrefix = "grokbot://app/v1/agent?id=";
constexpr std::string_view kEntrySuffix = ".desktop";

bool agent_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// The allow-list's link rules, exact and case-sensitive on the raw text.
bool admitted_link(std::string_view target) {
  for (std::string_view prefix : {"https://", "http://", "mailto:", "tel:"})
    if (target.starts_with(prefix)) return true;
  if (target == kScreenRecordingPage || target == kGrokSidebar) return true;
  return target.starts_with(kGrokAgentPrefix) && agent_id(target.substr(kGrokAgentPrefix.size()));
}

bool exists(const std::string& path) {
  // A NUL would cut c_str() short, and stat would then test a different path from the one given.
  struct stat st{};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

core::Result<bool> os_open(platform::Launcher& launcher, platform::SettingsPanes& panes, const std::string& target) {
  // Handled first, because this page goes to the settings panes and not to the launcher.
  if (target == kScreenRecordingPage) {
    TRY(panes.open(platform::SettingsPane::screen_recording));
    return true;
  }
  if (!admitted_link(target) && !exists(target)) return core::fail("not found");
  TRY(launcher.open(target, platform::Wait::started));
  return true;
}

core::Result<bool> os_open_app(platform::Launcher& launcher, const std::string& name) {
  // A slash marks a path to an entry file, launched without a look at the list.
  if (name.find('/') != std::string::npos) {
    if (!name.ends_with(kEntrySuffix)) return core::fail(kBadName);
    return launcher.launch(name);
  }
  const bool by_id = name.ends_with(kEntrySuffix);
  // The first match in the launcher's order wins, by id or by exact name.
  for (const auto& app : launcher.applications())
    if (by_id ? app.id == name : app.name == name) return launcher.launch(app.entry);
  return false;
}

core::Result<bool> os_reveal(platform::Launcher& launcher, const std::string& path) {
  TRY(launcher.reveal(path, platform::Wait::started));
  return true;
}

std::vector<std::string> dock_running(platform::Launcher& launcher, const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> running;
  for (const auto& name : launcher.process_names()) running.emplace(core::trim(name));
  const bool all_found = std::all_of(names.begin(), names.end(), [&](const auto& n) { return running.contains(n); });
  if (!all_found) {
    // An application runs when its program does, whatever its process is called.
    for (const auto& app : launcher.applications())
      if (!app.program.empty() && running.contains(app.program)) running.insert(app.name);
  }
  // Follows the order of the names asked for, repeats included.
  std::vector<std::string> out;
  for (const auto& name : names)
    if (running.contains(name)) out.push_back(name);
  return out;
}

}  // namespace os
