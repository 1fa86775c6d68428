/*
 * Validates the updater's configuration and answers a page's requests to look for a newer release
 * or stage one. start() turns the settings into one immutable updater::Options, which the commands
 * share through a shared_ptr, so it has to succeed before invoke() is called. Both commands hand
 * their work to detail::answer_off_main; a failed step there becomes the error of the call.
 * Staging leaves the running executable in place and marks it in the shared
 * updater::PendingInstall state, from which the restart command later finishes the job.
 */
#include "shell/plugins/updater.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "config/context.h"
#include "core/base64.h"
#include "shell/app.h"
#include "shell/plugins/common.h"

namespace shell::plugins {
namespace {

// https://<host>[...]: never a plain-text or hostless address.
bool is_https_url(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  if (url.size() <= kPrefix.size() || url.substr(0, kPrefix.size()) != kPrefix) return false;
  char first = url[kPrefix.size()];
  return first != '/' && first != ':' && first != '?' && first != '#';
}

// Both commands answer with this object, so their results have the same shape. An empty date or
// notes text becomes null, which lets a page tell a missing value without testing for empty text.
core::Json describe(const updater::Release& release, const config::SemVer& current) {
  core::Json out = core::Json::object();
  out["version"] = release.version_text;
  out["currentVersion"] = current.to_string();
  out["date"] = release.date.empty() ? core::Json(nullptr) : core::Json(release.date);
  out["body"] = release.notes.empty() ? core::Json(nullptr) : core::Json(release.notes);
  return out;
}

}  // namespace

// Stops at the first problem and returns its error, so a caller gets either complete settings or
// none.
core::Result<UpdaterSettings> UpdaterSettings::parse(const core::Json& settings) {
  if (!settings.is_object()) return core::fail("updater settings must be an object");
  if (auto keys = core::only_keys(settings, {"endpoints", "pubkey", "requireSignedVersion"}); !keys)
    return core::fail("updater settings: " + keys.error());
  UpdaterSettings out;

  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return core::fail("updater settings: `endpoints` must be a non-empty array of HTTPS URLs");
  for (const auto& e : *endpoints) {
    // The type test has to come first, because get_ref on a JSON value that is not a string
    // throws.
    if (!e.is_string() || !is_https_url(e.get_ref<const std::string&>()))
      return core::fail(fmt::format("updater settings: endpoint {} is not an HTTPS URL", core::dump_compact(e)));
    out.endpoints.push_back(e.get<std::string>());
  }

  // The key is base64 of the two-line public key file.
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return core::fail("updater settings: `pubkey` must be a text");
  // Decoding and parsing here makes a malformed key fail at start instead of at the first update
  // check.
  auto file = core::base64_decode(pubkey->get_ref<const std::string&>());
  if (!file) return core::fail(fmt::format("updater settings: `pubkey` is not base64: {}", file.error()));
  auto key = updater::parse_public_key(*file);
  if (!key) return core::fail(fmt::format("updater settings: `pubkey`: {}", key.error()));
  out.pubkey = pubkey->get<std::string>();
  out.public_key = *key;

  auto require = settings.find("requireSignedVersion");
  if (require == settings.end() || !require->is_boolean())
    return core::fail("updater settings: `requireSignedVersion` must be true or false");
  out.require_signed_version = require->get<bool>();
  return out;
}

// A null entry still fills raw_, so absent settings make start() fail in parse() instead of
// skipping it.
UpdaterPlugin::UpdaterPlugin(core::Json settings) : raw_(std::move(settings)) {}

// raw_ stays empty here, which tells start() to keep these options; settings() then returns
// default values.
UpdaterPlugin::UpdaterPlugin(updater::Options options)
    : options_(std::make_shared<const updater::Options>(std::move(options))) {}

std::string UpdaterPlugin::name() const { return kUpdaterName; }

core::Status UpdaterPlugin::start(AppHandle& app) {
  if (raw_) {
    settings_ = TRY(UpdaterSettings::parse(*raw_));
    updater::Options options;
    options.endpoints = settings_.endpoints;
    options.public_key = settings_.public_key;
    options.require_signed_version = settings_.require_signed_version;
    options.current_version = app.context().config.package.version;
    // Unknown when the link cannot be read or our file was already replaced under us;
    // installing then fails with its own error.
    std::error_code ec;
    // The error_code overload reports an unreadable link through ec instead of throwing. Linux
    // appends " (deleted)" to the target once the file is unlinked, so "/opt/app (deleted)" would
    // name a path that is not the program.
    options.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || options.executable.string().ends_with(" (deleted)")) options.executable.clear();
    options_ = std::make_shared<const updater::Options>(std::move(options));
  }
  pending_ = std::make_shared<updater::PendingInstall>();
  // When the application already holds this state, its instance is adopted, so that the plugin
  // marks the same object that a restart consults.
  if (!app.manage(pending_)) pending_ = app.state<updater::PendingInstall>();
  return {};
}

void UpdaterPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  if (command == "check") {
    // The lambda holds its own reference to the options, so it does not depend on the plugin's
    // lifetime.
    return detail::answer_off_main(call.reply, [options = options_]() -> core::Result<core::Json> {
      auto release = TRY(updater::check(*options));
      if (!release) return core::Json(nullptr);
      return describe(*release, options->current_version);
    });
  }
  if (command == "download_and_install") {
    return detail::answer_off_main(call.reply, [options = options_, pending = pending_]() -> core::Result<core::Json> {
      auto release = TRY(updater::check(*options));
      if (!release) return core::Json(nullptr);
      TRY(updater::download_and_stage(*options, *release));
      // Set after staging succeeded: an earlier failure returns through TRY, and a restart then
      // has no install from this call to put in place.
      pending->set(options->executable);
      return describe(*release, options->current_version);
    });
  }
  detail::reject_unavailable(call.reply, kUpdaterName, command, " to pages");
}

}  // namespace shell::plugins
