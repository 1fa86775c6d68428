/*
 * Builds the table that ties command names to OS functions, so that a call with JSON arguments
 * ends in a plain C++ function. Each row pairs a name with a callable and, where it takes
 * arguments, one arg per parameter that gives the JSON key and the type. A lambda stands in
 * between where the function needs something the caller does not send, such as the launcher, the
 * file chooser, the settings panes or network settings, or where its result must first become
 * JSON. The platform objects are made on first use and shared by later calls.
 */
#include "os/commands.h"

#include <memory>

#include "os/deep_link.h"
#include "os/enroll.h"
#include "os/folders.h"
#include "os/hook.h"
#include "os/listings.h"
#include "os/net.h"
#include "os/scan.h"
#include "os/sign.h"
#include "os/open.h"
#include "os/tdfile.h"
#include "os/user_files.h"
#include "platform/desktop/launcher.h"
#include "platform/file_chooser.h"
#include "platform/settings_panes.h"

namespace shell {

// A header travels as a JSON array of exactly two texts: name, value.
template <>
struct FromJson<os::Header> {
  static constexpr std::string_view kind = "header";
  static core::Result<os::Header> read(const core::Json& v) {
    // The type is checked before the size because an object with two members also has size 2. Both
    // checks come before the reads, so v[0] and v[1] exist when they are reached.
    if (!v.is_array()) return core::fail(type_mismatch(v, "a tuple of size 2"));
    if (v.size() != 2) return core::fail(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
    // Braces evaluate left to right, so when both texts are bad the error of the name is the one
    // returned.
    return os::Header{TRY(FromJson<std::string>::read(v[0])), TRY(FromJson<std::string>::read(v[1]))};
  }
};

}  // namespace shell

namespace os {

// The function-local static is built by the first call, and concurrent first calls wait for it.
// Callers may keep the reference until statics are destroyed at exit.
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

// Asking also empties the slot, so a second call answers null unless a new link came in between.
core::Json qv_take_link() {
  auto link = take_pending_link();
  return link ? core::Json(*link) : core::Json(nullptr);
}

template <class T>
core::OrderedJson list_json(const std::vector<T>& items) {
  // Started as an array on purpose: a default-made JSON value is null, and an empty list has to
  // reach the front end as [].
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

std::vector<dispatch::Command> commands() {
  std::vector<dispatch::Command> rows;
  // This row has to stay first, because the deep-link test fetches it with commands().at(0).
  rows.push_back(dispatch::command("qv_take_link", &qv_take_link));
  // launcher() and panes() are called inside the lambda, so building the table creates no platform
  // object; that happens when a command first runs.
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
  // The return type is spelled out because the body has two kinds of return: the failure that TRY
  // passes on and the JSON of a success. Both convert to the Result.
  rows.push_back(dispatch::command(
      "os_file_save",
      [](const std::string& name, const std::string& b64) -> core::Result<core::OrderedJson> {
        return to_json(TRY(os_file_save(name, b64)));
      },
      arg<std::string>("name"), arg<std::string>("b64")));
  rows.push_back(dispatch::command("os_file_read_b64", &os_file_read_b64, arg<std::string>("path")));
  // No picked file is an ordinary answer, sent as null and not as an error.
  rows.push_back(dispatch::command("td_pick_file", [] {
    auto picked = td_pick_file(chooser());
    return picked ? core::Json(*picked) : core::Json(nullptr);
  }));
  // The arg names are the keys the front end sends, here wantBytes, and are matched to the
  // lambda's parameters by position. Renaming a C++ parameter is harmless, while renaming a key
  // breaks callers.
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
  // Headers are read through the FromJson above, so a malformed one fails the call before
  // net_fetch runs. The body is optional and a call may leave its key out.
  rows.push_back(dispatch::command(
      "net_fetch",
      [](const std::string& method, const std::string& url, const std::vector<Header>& headers,
         const std::optional<std::string>& body) -> core::Result<core::OrderedJson> {
        return to_json(TRY(net_fetch(NetSettings{}, method, url, headers, body)));
      },
      arg<std::string>("method"), arg<std::string>("url"), arg<std::vector<Header>>("headers"),
      arg<std::optional<std::string>>("body")));
  rows.push_back(dispatch::command(
      "net_download",
      [](const std::string& url, const std::string& name) -> core::Result<core::OrderedJson> {
        return to_json(TRY(net_download(NetSettings{}, url, name)));
      },
      arg<std::string>("url"), arg<std::string>("name")));
  rows.push_back(dispatch::command(
      "net_put_file",
      [](const std::string& url, const std::string& path, const std::string& mime) {
        return net_put_file(NetSettings{}, url, path, mime);
      },
      arg<std::string>("url"), arg<std::string>("path"), arg<std::string>("mime")));
  rows.push_back(dispatch::command(
      "os_http_status", [](const std::string& url) { return os_http_status(NetSettings{}, url); },
      arg<std::string>("url")));
  rows.push_back(dispatch::command(
      "mac_scan_run",
      [](bool consent) -> core::Result<core::OrderedJson> {
        if (!consent) return core::fail(kScanConsent);  // before anything is looked at
        // Consent is known to be true here, so the literal says the same as the parameter.
        return mac_scan_run(true, scan_settings(), launcher());
      },
      arg<bool>("consent")));
  rows.push_back(dispatch::command(
      "mac_open_pane", [](const std::string& pane) { return mac_open_pane(panes(), pane); }, arg<std::string>("pane")));
  rows.push_back(dispatch::command("qv_sign_pub", &qv_sign_pub));
  // All seven values are texts, so the compiler cannot notice two that were swapped. The order
  // must agree in three places: the lambda's parameters, the call inside it and the arg list.
  rows.push_back(dispatch::command(
      "qv_sign_queue",
      [](const std::string& id, const std::string& item_id, const std::string& action, const std::string& note,
         const std::string& title, const std::string& status, const std::string& notes) {
        return qv_sign_queue(id, item_id, action, note, title, status, notes);
      },
      arg<std::string>("id"), arg<std::string>("itemId"), arg<std::string>("action"), arg<std::string>("note"),
      arg<std::string>("title"), arg<std::string>("status"), arg<std::string>("notes")));
  rows.push_back(dispatch::command(
      "qv_sign_approval",
      [](const std::string& job_id, const std::string& summary) { return qv_sign_approval(job_id, summary); },
      arg<std::string>("jobId"), arg<std::string>("summary")));
  // Without a code, or with a blank one, qv_provision turns to the setup file.
  rows.push_back(dispatch::command(
      "qv_provision", [](const std::optional<std::string>& code) { return qv_provision(EnrollSettings{}, code); },
      arg<std::optional<std::string>>("code")));
  // A missing force counts as false.
  rows.push_back(dispatch::command(
      "qv_hook_import", [](const std::optional<bool>& force) { return to_json(qv_hook_import(force.value_or(false))); },
      arg<std::optional<bool>>("force")));
  rows.push_back(dispatch::command("qv_hook_cleanup", &qv_hook_cleanup));
  return rows;
}

}  // namespace os
