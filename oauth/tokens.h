#pragma once
// Access tokens for the mail and calendar connectors: the stored token while it is fresh,
// otherwise a refresh-token grant at the provider, saved through the account store, all under
// the token lock (store.h has the lock order). Refresh tokens and client secrets never leave
// this module.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace oauth {

inline constexpr const char* kAccountGone = "This account is no longer connected. Refresh accounts and reconnect.";
inline constexpr const char* kNotConnected = "Account is not connected. Connect it in Mail or Calendar.";
inline constexpr const char* kExpired = "Account has expired. Reconnect it to continue.";
inline constexpr const char* kNoClientConfig = "Missing OAuth client configuration. Reconnect the account.";
inline constexpr const char* kInvalidRefresh = "Invalid refresh response";
inline constexpr const char* kUnsupportedFeature = "Unsupported account or feature";
inline constexpr const char* kMissingScope =
    "Reconnect {} and approve {} permissions. This account's existing grant is missing the required scope.";

// A usable access token of a connected account (as listed by connected_accounts).
core::Result<std::string> access_token(std::string_view provider, std::string_view account);

// Fails unless the account's stored grant covers the purpose ("mail" or "calendar").
core::Status require_scopes(std::string_view provider, std::string_view account, std::string_view purpose);

// The account's token (the legacy one-per-provider items without an account), refreshed when
// it has expired. Holds the token lock throughout.
core::Result<std::string> native_access(std::string_view provider, std::optional<std::string_view> account);

// The refresh-token grant's form pairs; "client_secret" only for Google with a non-blank secret.
std::vector<std::pair<std::string, std::string>> refresh_form(std::string_view provider, std::string_view client_id,
                                                              std::string_view refresh_token,
                                                              const std::optional<std::string>& client_secret);

}  // namespace oauth
