#pragma once
// IMAP accounts signed in with an app password: the address and host rules, the account's
// Keychain items, the registry of connected addresses, and the connect, list and disconnect
// commands.
//
// Keychain items (vault service, account = key; <a> is the canonical address):
//   imap.accounts          canonical addresses joined by ",", in order of first connection
//   imap.<a>.password      the app password as entered
//   imap.<a>.kind          "imap" or "icloud"
//   imap.<a>.host          the IMAP host name
//   imap.<a>.verified      "true"
//
// Lock order: account_lock() is a leaf; no other lock is taken while it is held, and it is
// never held across network calls.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace email_imap {

inline constexpr std::string_view kService = "com.velmarix.tolvekos.vault";
inline constexpr std::string_view kRegistryKey = "imap.accounts";

inline constexpr const char* kInvalidAddress = "Enter a valid email address";
inline constexpr const char* kEnterHost = "Enter the IMAP host";
inline constexpr const char* kBadHost =
    "Enter an IMAP hostname, without a URL, port or username. TLS uses port 993.";
inline constexpr const char* kBadKind = "Choose iCloud or IMAP for app-password sign-in.";
inline constexpr const char* kKeychainUnavailable = "Keychain unavailable";
inline constexpr const char* kKeychainReadFailed =
    "Could not read mail credentials from Keychain. Check Keychain access and retry.";
inline constexpr const char* kKeychainSaveFailed =
    "Could not save mail credentials in Keychain. Check Keychain access and retry.";
inline constexpr const char* kKeychainRemoveFailed =
    "Could not remove mail credentials from Keychain. Check Keychain access and retry.";
inline constexpr const char* kEnterIcloudPassword = "Enter an iCloud app password";
inline constexpr const char* kEnterPassword = "Enter a password or app password";
inline constexpr const char* kBadPassword = "The password contains unsupported characters. Enter it again.";
inline constexpr const char* kLoginRejected =
    "The IMAP server rejected the email or app password. Check both and retry.";
inline constexpr const char* kInboxFailed =
    "Sign-in succeeded but INBOX could not be opened. Check mailbox access and retry.";
inline constexpr const char* kMetadataFailed = "Could not read connected account metadata";
inline constexpr const char* kRegisterRefused =
    "Connect the account with an app password first. Unverified mail accounts cannot be registered.";

// ---- rules --------------------------------------------------------------------------------

// For an address already trimmed: ok, or kInvalidAddress.
core::Status validate_address(std::string_view address);
// The address with ASCII letters after the first "@" lowered.
std::string canonical_address(std::string_view address);
// The IMAP host name for the kind ("imap" needs `host`; "icloud" uses the settings' host).
core::Result<std::string> imap_host(std::string_view kind, const std::optional<std::string>& host);
// Split on ",", each part trimmed, empty parts dropped, order and duplicates kept.
std::vector<std::string> registry_addresses(std::string_view registry);

// ---- the account record -------------------------------------------------------------------

struct ImapAccount {
  std::string id, kind, label, address;
  bool connected = true;
  std::string badge;
};

core::OrderedJson to_json(const ImapAccount& account);

// The record for a kind and a canonical address: the label when given (also empty), else
// the address; the badge "iCloud" for kind "icloud", else "IMAP".
ImapAccount account(std::string_view kind, std::string_view address, const std::optional<std::string>& label);

// ---- Keychain -----------------------------------------------------------------------------

// The item's text, nullopt when there is none; the mail texts above on failure.
core::Result<std::optional<std::string>> vault_get(std::string_view key);
core::Status vault_set(std::string_view key, std::string_view value);
// No item counts as removed.
core::Status vault_delete(std::string_view key);

std::string item_key(std::string_view address, std::string_view item);

// Serialises the registry's read-modify-write with the per-account items.
std::mutex& account_lock();

// ---- commands -----------------------------------------------------------------------------

core::Result<core::OrderedJson> connect(const std::string& kind, const std::string& address,
                                        const std::optional<std::string>& label,
                                        const std::optional<std::string>& app_password,
                                        const std::optional<std::string>& imap_host_arg);
core::Result<core::OrderedJson> list_accounts();
core::Result<bool> disconnect(const std::string& address);
core::Result<bool> register_account(const std::string& address);

}  // namespace email_imap
