#pragma once
// The secrets vault: generic-password items of the user's keychain, for the other modules.
//
// get/set/remove/list_keys work on the process-wide keychain with no time-out and answer
// keychain statuses, so that each caller maps them to its own texts (not_available is "the
// keychain cannot be opened"). read_password_bounded waits at most the wait limit and
// answers the vault's own texts.
//
// Lock order: the re-own table's lock (vault.cpp) is a leaf, never held across a keychain call.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/keychain.h"

namespace vault {

inline constexpr std::string_view kVaultService = "com.velmarix.tolvekos.vault";
inline constexpr std::string_view kRelayService = "com.velmarix.tolvekos.relay";
inline constexpr std::chrono::seconds kWaitLimit{10};

inline constexpr const char* kOpenFailure =
    "Keychain could not open this item. Re-save the key in {}, then try again.";
inline constexpr const char* kWaitMessage =
    "Keychain did not answer within {} seconds. macOS may be asking to allow {} to use this "
    "Keychain item; choose Always Allow, then try again. You can also re-save the key in {}.";
inline constexpr const char* kListFailure =
    "Unable to list Keychain credentials. Check Keychain access and retry.";

// The keychain every operation of the vault uses; platform::default_keychain() until set.
std::shared_ptr<platform::Keychain> keychain();
// Replaces it for the rest of the process (tests); null puts the default back.
void set_keychain(std::shared_ptr<platform::Keychain> keychain);

// The item's data as UTF-8 text, or nullopt when there is no item. Data that is not valid
// UTF-8 answers KeychainStatus::other.
platform::KeychainResult<std::optional<std::string>> get(std::string_view service, std::string_view key);
// Replaces the data of the existing item, or creates the item.
platform::KeychainResult<void> set(std::string_view service, std::string_view key, std::string_view value);
// Deletes the item; no item is no failure.
platform::KeychainResult<void> remove(std::string_view service, std::string_view key);
// The account names of the service's items, ascending by bytes, each once; no items give an
// empty list.
platform::KeychainResult<std::vector<std::string>> list_keys(std::string_view service);

// The wait message with the limit in seconds and the product name filled in.
std::string keychain_wait_message();
// "Keychain could not open this item. Re-save the key in TolvekOS, then try again."
std::string open_failure_message();

// Reads the item on a thread of its own ("keychain-read") and waits for it at most `limit`:
// the text, nullopt when there is no item, the open-failure message for any failure, the wait
// message when the keychain does not answer in time. The thread outlives a timed-out wait
// and discards its answer.
core::Result<std::optional<std::string>> read_password_bounded(
    std::string_view service, std::string_view key,
    std::chrono::milliseconds limit = kWaitLimit);

}  // namespace vault
