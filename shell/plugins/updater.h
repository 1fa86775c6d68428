#pragma once
// "updater": checking for, downloading and installing signed releases. This build reads and
// checks its settings only; checking and installing come later and are refused until then.

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr const char* kUpdaterName = "updater";
inline constexpr const char* kUpdatesUnavailable = "Updates are not available in this build yet";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release description URLs, HTTPS only
  std::string pubkey;                  // base64 of a minisign public key file
  bool require_signed_version = false;

  // From {"endpoints": [...], "pubkey": text, "requireSignedVersion": bool}; all three are
  // required and no other key is accepted.
  static core::Result<UpdaterSettings> parse(const core::Json& settings);
};

class UpdaterPlugin final : public Plugin {
 public:
  // `settings`: the plugin's entry of the configuration's plugin settings (null when absent).
  explicit UpdaterPlugin(core::Json settings);

  std::string name() const override;
  // Fails when the settings are not valid.
  core::Status start(AppHandle& app) override;
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;

  const UpdaterSettings& settings() const { return settings_; }  // valid after start

 private:
  core::Json raw_;
  UpdaterSettings settings_;
};

}  // namespace shell::plugins
