/*
 * Turns keychain statuses into fixed phrases and builds "replace or add" from the interface's two
 * separate calls, so it works with any implementation.
 */
#include "platform/keychain.h"

namespace platform {

std::string_view describe(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::ok: return "no error";
    case KeychainStatus::item_not_found: return "the item could not be found in the keychain";
    case KeychainStatus::duplicate_item: return "the item already exists in the keychain";
    case KeychainStatus::bad_parameter: return "the service or key is empty";
    case KeychainStatus::not_available: return "the keychain is not available";
    case KeychainStatus::interaction_not_allowed:
      return "the keychain is locked and cannot ask for access now";
    case KeychainStatus::auth_failed: return "access to the keychain was refused";
    // Leaves the switch for the general text below, which also answers a value outside the
    // enumeration.
    case KeychainStatus::other: break;
  }
  return "the keychain operation failed";
}

KeychainResult<void> store(Keychain& keychain, std::string_view service, std::string_view account,
                           std::string_view data) {
  // A missing item leads from replace to add; if add then reports a duplicate, another writer got
  // there first and the second round's replace should find that item. Any other outcome returns at
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto replaced = keychain.replace(service, account, data);
    if (replaced || replaced.error() != KeychainStatus::item_not_found) return replaced;
    auto added = keychain.add(service, account, data);
    if (added || added.error() != KeychainStatus::duplicate_item) return added;
  }
  return std::unexpected(KeychainStatus::duplicate_item);
}

std::shared_ptr<Keychain> default_keychain() { return secret_service_keychain(); }

}  // namespace platform
