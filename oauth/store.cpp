/*
 * Keeps connected accounts in the keychain: one group of items per account, named by a digest of
 * its address, and one JSON index that lists them. Saving writes the items first and the index
 * after them, while disconnecting deletes the items first and the index record last, so a failed
 * step leaves something that can be retried. Accounts in the older layout are moved through the
 * same saving path when the accounts are enumerated. The locks are not recursive, and saving takes
 * the index lock itself, so its callers must not hold that one.
 */
#include "oauth/store.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "core/base64.h"
#include "core/text.h"
#include "oauth/tokens.h"
#include "vault/vault.h"

namespace oauth {
namespace {

std::string legacy_key(std::string_view provider, std::string_view suffix) {
  return fmt::format("oauth.{}{}", provider, suffix);
}

// One malformed record makes the whole index unreadable instead of being skipped. A shortened list
// would drop that account for good at the next write_index.
core::Result<std::vector<OAuthConnection>> parse_index(std::string_view text) {
  auto json = core::parse_strict(text);
  if (!json || !json->is_array()) return core::fail(kIndexUnreadable);
  std::vector<OAuthConnection> list;
  for (const auto& record : *json) {
    if (!record.is_object()) return core::fail(kIndexUnreadable);
    OAuthConnection c;
    for (auto [key, field] : {std::pair{"provider", &c.provider}, std::pair{"email", &c.email},
                              std::pair{"scopes", &c.scopes}}) {
      const auto it = record.find(key);
      if (it == record.end() || !it->is_string()) return core::fail(kIndexUnreadable);
      *field = it->get<std::string>();
    }
    list.push_back(std::move(c));
  }
  return list;
}

core::Status write_index(const std::vector<OAuthConnection>& list) {
  core::OrderedJson array = core::OrderedJson::array();
  for (const auto& c : list) array.push_back(c);
  return vault_set(kIndexKey, core::dump_compact(array));
}

// Lowercase under the full Unicode mapping (context-sensitive final sigma included).
std::string lower_full(std::string_view text) {
  // The root locale keeps the mapping independent of the user's language. Under Turkish rules "I"
  // would lower to a dotless i, and the same address would get a different digest and lose its
  // items.
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

void to_json(core::OrderedJson& out, const OAuthConnection& connection) {
  // The ordered object keeps insertion order, so these assignments fix the order in both the index
  // item and serialized replies.
  out = core::OrderedJson::object();
  out["provider"] = connection.provider;
  out["email"] = connection.email;
  out["scopes"] = connection.scopes;
}

std::mutex& token_lock() {
  // A function-local static is constructed on first use, in a thread-safe way, so the lock does
  // not depend on the order in which other globals are initialized.
  static std::mutex lock;
  return lock;
}

std::mutex& index_lock() {
  static std::mutex lock;
  return lock;
}

// An item that does not exist is a success holding an empty optional. Only a failed read is an
// error, and callers rely on the difference to tell "no account" from "cannot tell".
core::Result<std::optional<std::string>> vault_get(std::string_view key) {
  auto got = vault::get(kVaultService, key);
  if (got) return std::move(*got);
  if (got.error() == platform::KeychainStatus::not_available) return core::fail(kKeychainUnavailable);
  return core::fail(kReadFailed);
}

core::Status vault_set(std::string_view key, std::string_view value) {
  auto done = vault::set(kVaultService, key, value);
  if (done) return {};
  if (done.error() == platform::KeychainStatus::not_available) return core::fail(kKeychainUnavailable);
  return core::fail(kSaveFailed);
}

core::Status vault_delete(std::string_view key) {
  auto done = vault::remove(kVaultService, key);
  // Counting a missing item as deleted lets a disconnect that stopped halfway be repeated, and
  // lets saving clear older items that may never have existed.
  if (done || done.error() == platform::KeychainStatus::item_not_found) return {};
  if (done.error() == platform::KeychainStatus::not_available) return core::fail(kKeychainUnavailable);
  return core::fail(kDeleteFailed);
}

std::string account_prefix(std::string_view provider, std::string_view email) {
  const std::string lowered = lower_full(email);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(lowered.data(), lowered.size(), digest.data(), &length, EVP_sha256(), nullptr);
  const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), length);
  // The 32-byte digest encodes to 43 characters, so key length does not depend on the address, and
  // the address does not appear in the key.
  return fmt::format("oauth.{}.account.{}", provider, core::base64url_unpadded(bytes));
}

core::Status check_provider(std::string_view provider) {
  if (!is_provider(provider)) return core::fail(kUnsupportedProvider);
  return {};
}

std::uint64_t parse_expiry(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  // "+60" reads as 60. "++60", "-1", "60s" and a number above the 64-bit range all read as 0.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return 0;
  return value;
}

core::Result<std::vector<OAuthConnection>> oauth_list_accounts() {
  const auto text = TRY(vault_get(kIndexKey));
  if (!text) return std::vector<OAuthConnection>{};
  return parse_index(*text);
}

core::Result<OAuthConnection> persist_bundle(const OAuthTokenBundle& bundle, std::string_view client_id,
                                             std::string_view email) {
  // Held over the read and rewrite of the index below, since two saves at once could otherwise
  // each write a list without the other's account.
  std::lock_guard lock(index_lock());
  const std::string p = account_prefix(bundle.provider, email);
  TRY(vault_set(p + ".access", bundle.access));
  // A grant without a refresh token leaves the account's earlier refresh item in place instead of
  // erasing it.
  if (bundle.refresh) TRY(vault_set(p + ".refresh", *bundle.refresh));
  TRY(vault_set(p + ".expires_at", fmt::format("{}", bundle.expires_at)));
  TRY(vault_set(p + ".clientId", client_id));
  TRY(vault_set(p + ".scopes", bundle.scope));
  TRY(vault_set(p + ".email", email));

  OAuthConnection saved{bundle.provider, std::string(email), bundle.scope};
  auto list = TRY(oauth_list_accounts());
  std::erase_if(list, [&](const OAuthConnection& c) {
    return c.provider == saved.provider && core::ascii_iequals(c.email, saved.email);
  });
  list.push_back(saved);
  TRY(write_index(list));
  TRY(vault_set(legacy_key(bundle.provider, ".clientId"), client_id));

  // The index is already written at this point, so a failure here is reported although the account
  // is connected. Removing the older access item also stops migrate_legacy from picking it up
  // again.
  for (std::string_view suffix : {".access", ".refresh"}) {
    auto removed = vault_delete(legacy_key(bundle.provider, suffix));
    if (!removed)
      return core::fail(removed.error() == kKeychainUnavailable ? std::string(kKeychainUnavailable)
                                                               : std::string(kLegacyNotMigrated));
  }
  return saved;
}

namespace {

std::optional<OAuthConnection> migrate_legacy(std::string_view provider) {
  // A missing access item means there is nothing to migrate, and this check comes before any work
  // on a token or an identity.
  const auto legacy_access = vault_get(legacy_key(provider, ".access"));
  if (!legacy_access || !*legacy_access) return std::nullopt;
  auto token = native_access(provider, std::nullopt);
  if (!token) return std::nullopt;
  auto email = identity(provider, *token);
  if (!email) return std::nullopt;

  const std::string p = account_prefix(provider, *email);
  // The per-account item wins over the legacy one when both exist.
  auto either = [&](std::string_view suffix) -> core::Result<std::optional<std::string>> {
    // Both places are read before choosing, so a failed read of either one ends the migration,
    // even when the other has a value.
    auto own = TRY(vault_get(p + std::string(suffix)));
    auto legacy = TRY(vault_get(legacy_key(provider, suffix)));
    return own ? own : legacy;
  };
  auto refresh = either(".refresh");
  if (!refresh) return std::nullopt;
  auto expires = either(".expires_at");
  if (!expires) return std::nullopt;
  auto scopes = either(".scopes");
  if (!scopes) return std::nullopt;
  auto client_id = vault_get(legacy_key(provider, ".clientId"));
  if (!client_id) return std::nullopt;

  OAuthTokenBundle bundle{*token, std::string(provider), scopes->value_or(""), *refresh,
                          parse_expiry(*expires ? std::optional<std::string_view>(**expires) : std::nullopt)};
  // persist_bundle takes the index lock, so neither this function nor connected_accounts may be
  // entered with it held.
  auto saved = persist_bundle(bundle, client_id->value_or(""), *email);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> connected_accounts() {
  std::vector<OAuthConnection> list;
  if (auto text = vault_get(kIndexKey); text && *text)
    if (auto parsed = parse_index(**text)) list = std::move(*parsed);

  for (std::string_view provider : {kGoogle, kMicrosoft}) {
    // With an unreadable index the list is empty and migration is tried for both providers.
    // persist_bundle reads the index again and stops if it is still unreadable, so it is not
    // replaced by a shorter one.
    const bool indexed =
        std::any_of(list.begin(), list.end(), [&](const OAuthConnection& c) { return c.provider == provider; });
    if (indexed) continue;
    if (auto migrated = migrate_legacy(provider)) list.push_back(std::move(*migrated));
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(list.size());
  for (auto& c : list) pairs.emplace_back(std::move(c.provider), std::move(c.email));
  return pairs;
}

core::Result<bool> oauth_disconnect_account(std::string_view provider, std::string_view email) {
  TRY(check_provider(provider));
  // A token refresh saves its bundle under this lock. Holding it here keeps a refresh from writing
  // items back while they are being deleted.
  std::lock_guard tokens(token_lock());
  std::lock_guard index(index_lock());

  auto list = TRY(oauth_list_accounts());
  const auto removed = std::erase_if(list, [&](const OAuthConnection& c) {
    return c.provider == provider && core::ascii_iequals(c.email, email);
  });
  // An unknown account ends here, before any item is deleted.
  if (removed == 0) return core::fail(kNoLongerConnected);

  const std::string p = account_prefix(provider, email);
  for (std::string_view suffix : {".access", ".refresh", ".expires_at", ".clientId", ".scopes", ".email"})
    TRY(vault_delete(p + std::string(suffix)));

  const bool provider_left =
      std::any_of(list.begin(), list.end(), [&](const OAuthConnection& c) { return c.provider == provider; });
  // Once the provider has no indexed account, a leftover access item would be migrated and the
  // account would reappear. The older client ID is left in place, because it also serves as the
  // stored ID for the next sign-in.
  if (!provider_left)
    for (std::string_view suffix : {".access", ".refresh", ".expires_at", ".scopes", ".email"})
      TRY(vault_delete(legacy_key(provider, suffix)));

  // Written last so that a failed deletion leaves the record in the index, where the user can
  // still see the account and disconnect it again.
  TRY(write_index(list));
  return true;
}

}  // namespace oauth
