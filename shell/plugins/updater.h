#pragma once
// "updater": checking for, downloading and installing signed releases (updater/).
//
// Commands, both without arguments:
//  - check: null when no newer release is published, else
//    {"version", "currentVersion", "date", "body"} (date and body null when not published).
//  - download_and_install: fetches the release description again and, when it offers a
//    newer release, downloads it, verifies its signature and stages it for the next restart
//    (plugin:process|restart); answers like check, null when nothing newer was offered.

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/plugin.h"
#include "updater/updater.h"

namespace shell::plugins {

inline constexpr const char* kUpdaterName = "updater";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release description URLs, HTTPS only
  std::string pubkey;                  // base64 of a minisign public key file
  updater::PublicKey public_key;       // read from pubkey
  bool require_signed_version = false;

  // From {"endpoints": [...], "pubkey": text, "requireSignedVersion": bool}; all three are
  // required and no other key is accepted.
  static core::Result<UpdaterSettings> parse(const core::Json& settings);
};

class UpdaterPlugin final : public Plugin {
 public:
  // `settings`: the plugin's entry of the configuration's plugin settings (null when absent).
  // The running version comes from the configuration and the executable from /proc/self/exe.
  explicit UpdaterPlugin(core::Json settings);
  // For tests: everything given, nothing read at start.
  explicit UpdaterPlugin(updater::Options options);

  std::string name() const override;
  // Fails when the settings are not valid. Registers the updater::PendingInstall state.
  core::Status start(AppHandle& app) override;
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;

  const UpdaterSettings& settings() const { return settings_; }  // valid after start

 private:
  std::optional<core::Json> raw_;
  UpdaterSettings settings_;
  std::shared_ptr<const updater::Options> options_;
  std::shared_ptr<updater::PendingInstall> pending_;
};

}  // namespace shell::plugins
