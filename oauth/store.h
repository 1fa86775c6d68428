#pragma once
// The connected Google and Microsoft accounts: their keychain items, the index item
// "oauth.accounts", saving a grant, listing, the migration of the older one-account-per-provider
// layout, and disconnecting.
//
// Lock order: token_lock() before index_lock() whenever both are held (a refresh saves its
// bundle with the token lock held; a disconnect takes both). Neither has a time-out, neither
// is held by anything outside this module. The sign-in's locks (signin.h) are never held
// while either of these is taken.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "oauth/providers.h"

namespace oauth {

inline constexpr std::string_view kVaultService = "com.velmarix.tolvekos.vault";
inline constexpr std::string_view kIndexKey = "oauth.accounts";

inline constexpr const char* kKeychainUnavailable = "Keychain unavailable";
inline constexpr const char* kReadFailed = "Unable to read OAuth credentials from Keychain";
inline constexpr const char* kSaveFailed = "Unable to save OAuth credentials in Keychain";
inline constexpr const char* kDeleteFailed =
    "Could not remove account credentials from Keychain. Check Keychain access and retry.";
inline constexpr const char* kIndexUnreadable =
    "Could not read the connected account index. Check Keychain access and retry.";
inline constexpr const char* kLegacyNotMigrated =
    "Account connected, but legacy credentials could not be migrated. Check Keychain access and reconnect.";
inline constexpr const char* kNoLongerConnected = "This account is no longer connected. Refresh the account list.";

// One connected account; also the success value of a sign-in.
struct OAuthConnection {
  std::string provider;
  std::string email;
  std::string scopes;
  friend bool operator==(const OAuthConnection&, const OAuthConnection&) = default;
};
// {"provider","email","scopes"} in this order.
void to_json(core::OrderedJson& out, const OAuthConnection& connection);

// The process-wide locks of the account store (see the lock order above).
std::mutex& token_lock();
std::mutex& index_lock();

// The module's own keychain access, always in kVaultService; statuses become its texts.
core::Result<std::optional<std::string>> vault_get(std::string_view key);
core::Status vault_set(std::string_view key, std::string_view value);
core::Status vault_delete(std::string_view key);  // a missing item counts as deleted

// "oauth.<provider>.account.<digest>": the digest is the unpadded base64url SHA-256 of the
// address under the full Unicode lower-case mapping.
std::string account_prefix(std::string_view provider, std::string_view email);

// "Unsupported OAuth provider" unless it is one of the two.
core::Status check_provider(std::string_view provider);

// The index; no item is no account. Takes no lock.
core::Result<std::vector<OAuthConnection>> oauth_list_accounts();

// Writes the account's items and moves its record to the end of the index. Takes the index
// lock; callers may hold the token lock.
core::Result<OAuthConnection> persist_bundle(const OAuthTokenBundle& bundle, std::string_view client_id,
                                             std::string_view email);

// (provider, email) of every indexed account, migrating a provider's legacy account when the
// index holds none of that provider. Never fails: what cannot be read is left out.
std::vector<std::pair<std::string, std::string>> connected_accounts();

// Removes the account's items and its index record. Takes the token lock, then the index lock.
core::Result<bool> oauth_disconnect_account(std::string_view provider, std::string_view email);

// An unsigned decimal number of seconds, one leading '+' allowed; anything else reads as 0.
std::uint64_t parse_expiry(std::optional<std::string_view> text);

}  // namespace oauth
