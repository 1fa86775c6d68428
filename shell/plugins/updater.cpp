#include "shell/plugins/updater.h"

#include <fmt/format.h>

#include <utility>

#include "core/random.h"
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

// The key is base64 of a two-line file: "untrusted comment: ..." and the key line, itself
// base64 of "Ed" + an 8-byte key id + a 32-byte Ed25519 key.
core::Status check_pubkey(std::string_view pubkey) {
  auto file = core::base64_decode(pubkey);
  if (!file) return core::fail(fmt::format("updater settings: `pubkey` is not base64: {}", file.error()));
  std::string_view text = *file;
  std::size_t line_end = text.find('\n');
  if (!text.starts_with("untrusted comment:") || line_end == std::string_view::npos)
    return core::fail("updater settings: `pubkey` is not a minisign public key (no comment line)");
  std::string_view key_line = text.substr(line_end + 1);
  if (key_line.ends_with('\n')) key_line.remove_suffix(1);
  if (key_line.ends_with('\r')) key_line.remove_suffix(1);
  auto key = core::base64_decode(key_line);
  if (!key || key->size() != 42 || !key->starts_with("Ed"))
    return core::fail("updater settings: `pubkey` is not a minisign Ed25519 public key");
  return {};
}

}  // namespace

core::Result<UpdaterSettings> UpdaterSettings::parse(const core::Json& settings) {
  if (!settings.is_object()) return core::fail("updater settings must be an object");
  if (auto keys = core::only_keys(settings, {"endpoints", "pubkey", "requireSignedVersion"}); !keys)
    return core::fail("updater settings: " + keys.error());
  UpdaterSettings out;

  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return core::fail("updater settings: `endpoints` must be a non-empty array of HTTPS URLs");
  for (const auto& e : *endpoints) {
    if (!e.is_string() || !is_https_url(e.get_ref<const std::string&>()))
      return core::fail(fmt::format("updater settings: endpoint {} is not an HTTPS URL", core::dump_compact(e)));
    out.endpoints.push_back(e.get<std::string>());
  }

  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return core::fail("updater settings: `pubkey` must be a text");
  TRY(check_pubkey(pubkey->get_ref<const std::string&>()));
  out.pubkey = pubkey->get<std::string>();

  auto require = settings.find("requireSignedVersion");
  if (require == settings.end() || !require->is_boolean())
    return core::fail("updater settings: `requireSignedVersion` must be true or false");
  out.require_signed_version = require->get<bool>();
  return out;
}

UpdaterPlugin::UpdaterPlugin(core::Json settings) : raw_(std::move(settings)) {}

std::string UpdaterPlugin::name() const { return kUpdaterName; }

core::Status UpdaterPlugin::start(AppHandle&) {
  settings_ = TRY(UpdaterSettings::parse(raw_));
  return {};
}

void UpdaterPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  if (command == "check" || command == "download_and_install") return call.reply.reject(kUpdatesUnavailable);
  detail::reject_unavailable(call.reply, kUpdaterName, command, " to pages");
}

}  // namespace shell::plugins
