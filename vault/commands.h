#pragma once
// The vault's commands for the front end: vault_get, vault_set, vault_delete,
// vault_list_keys and vault_reown. The bodies are public so that tests can give the bounded
// waits a short limit; the rows use the vault's wait limit.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/command.h"
#include "vault/vault.h"

namespace vault {

inline constexpr const char* kNativeOnly =
    "Mail credentials are native-only. Use Mail to access connected accounts.";
inline constexpr const char* kOnlyBuiltInKeys = "Only built-in AI keys can be refreshed here.";
inline constexpr const char* kUnknownService = "The vault does not hold items of this service.";
inline constexpr const char* kSigningKeyRefused =
    "The device signing key is native-only and cannot be used through the vault.";

// White space at both ends removed, then A-Z lowered: what the refusal rules compare.
std::string normal_form(std::string_view key);

// The stored text, or null when there is no item.
core::Result<core::Json> vault_get(const std::string& service, const std::string& key,
                                   std::chrono::milliseconds limit = kWaitLimit);
core::Result<bool> vault_set(const std::string& service, const std::string& key, const std::string& value);
core::Result<bool> vault_delete(const std::string& service, const std::string& key);
core::Result<std::vector<std::string>> vault_list_keys(const std::string& service);
// {"status": "reowned" | "absent" | "waiting" | "failed", "message"?: text}
core::Result<core::OrderedJson> vault_reown(const std::string& key,
                                            std::chrono::milliseconds limit = kWaitLimit);

std::vector<dispatch::Command> commands();

}  // namespace vault
