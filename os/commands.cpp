#include "os/commands.h"

#include <memory>

#include "os/deep_link.h"
#include "os/folders.h"
#include "os/listings.h"
#include "os/open.h"
#include "os/tdfile.h"
#include "os/user_files.h"
#include "platform/desktop/launcher.h"
#include "platform/file_chooser.h"
#include "platform/settings_panes.h"

namespace os {

platform::Launcher& launcher() {
  static const auto instance = platform::desktop::desktop_launcher();
  return *instance;
}

namespace {

using dispatch::arg;

platform::FileChooser& chooser() {
  static const auto instance = platform::default_file_chooser();
  return *instance;
}

platform::SettingsPanes& panes() {
  static const auto instance = platform::default_settings_panes();
  return *instance;
}

core::Json qv_take_link() {
  auto link = take_pending_link();
  return link ? core::Json(*link) : core::Json(nullptr);
}

template <class T>
core::OrderedJson list_json(const std::vector<T>& items) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

std::vector<dispatch::Command> commands() {
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("qv_take_link", &qv_take_link));
  rows.push_back(dispatch::command(
      "os_open", [](const std::string& target) { return os_open(launcher(), panes(), target); },
      arg<std::string>("target")));
  rows.push_back(dispatch::command(
      "os_open_app", [](const std::string& name) { return os_open_app(launcher(), name); }, arg<std::string>("name")));
  rows.push_back(dispatch::command(
      "os_reveal", [](const std::string& path) { return os_reveal(launcher(), path); }, arg<std::string>("path")));
  rows.push_back(dispatch::command(
      "dock_running", [](const std::vector<std::string>& names) { return dock_running(launcher(), names); },
      arg<std::vector<std::string>>("names")));
  rows.push_back(dispatch::command("os_files_dir", &os_files_dir));
  rows.push_back(dispatch::command("os_apps_list", [] { return list_json(os_apps_list(launcher())); }));
  rows.push_back(dispatch::command("os_recent_files", [] { return list_json(os_recent_files(home())); }));
  rows.push_back(dispatch::command(
      "os_file_save",
      [](const std::string& name, const std::string& b64) -> core::Result<core::OrderedJson> {
        return to_json(TRY(os_file_save(name, b64)));
      },
      arg<std::string>("name"), arg<std::string>("b64")));
  rows.push_back(dispatch::command("os_file_read_b64", &os_file_read_b64, arg<std::string>("path")));
  rows.push_back(dispatch::command("td_pick_file", [] {
    auto picked = td_pick_file(chooser());
    return picked ? core::Json(*picked) : core::Json(nullptr);
  }));
  rows.push_back(dispatch::command(
      "td_read_file",
      [](const std::string& path, bool want_bytes) -> core::Result<core::OrderedJson> {
        return to_json(TRY(td_read_file(path, want_bytes)));
      },
      arg<std::string>("path"), arg<bool>("wantBytes")));
  rows.push_back(dispatch::command(
      "td_open_file", [](const std::string& path, bool preview) { return td_open_file(launcher(), path, preview); },
      arg<std::string>("path"), arg<bool>("preview")));
  rows.push_back(dispatch::command(
      "td_reveal_file", [](const std::string& path) { return td_reveal_file(launcher(), path); },
      arg<std::string>("path")));
  return rows;
}

}  // namespace os
