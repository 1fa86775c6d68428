#pragma once
// The user's keychain as generic-password items: each item is found by its service and
// account and holds raw bytes. Operations answer with a status, never a text: each caller maps
// statuses to its own messages. Secret bytes are never logged or written to a plain file by
// any implementation.
//
// Implementations: MemoryKeychain (tests, platform/testing/), the desktop's Secret Service on Linux
// (keychain_secret_service.cpp, the equivalent of the user's login keychain), and on macOS the
// Security framework's generic-password functions would sit behind the same interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class KeychainStatus : std::uint8_t {
  ok,
  item_not_found,           // no item with this service and account
  duplicate_item,           // add: an item with this service and account exists already
  bad_parameter,            // an empty service or account
  not_available,            // no keychain service can be reached
  interaction_not_allowed,  // the keychain is locked and cannot ask the user now
  auth_failed,              // the user or the system refused access
  other,                    // any other failure
};

// "the keychain is not available": for error texts that describe a failure.
std::string_view describe(KeychainStatus status);

template <class T>
using KeychainResult = std::expected<T, KeychainStatus>;

// The attributes of one item as a listing reports them. An implementation that merges several
// keychains may report one item per keychain, and a store may hand back records that lack an
// account or belong to another service; callers filter.
struct KeychainRecord {
  std::optional<std::string> service;
  std::optional<std::string> account;
  friend bool operator==(const KeychainRecord&, const KeychainRecord&) = default;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's data; item_not_found when there is none.
  virtual KeychainResult<std::string> find(std::string_view service, std::string_view account) = 0;
  // A new item with only service, account and data; duplicate_item when one exists.
  virtual KeychainResult<void> add(std::string_view service, std::string_view account,
                                   std::string_view data) = 0;
  // Replaces only the data of the existing item; item_not_found when there is none.
  virtual KeychainResult<void> replace(std::string_view service, std::string_view account,
                                       std::string_view data) = 0;
  // item_not_found when there is none.
  virtual KeychainResult<void> remove(std::string_view service, std::string_view account) = 0;
  // The attributes (never the data) of the service's items; item_not_found when there are none.
  virtual KeychainResult<std::vector<KeychainRecord>> list(std::string_view service) = 0;
};

// Replaces the data of the item, or adds it when there is none (retrying once when another
// writer added it in between).
KeychainResult<void> store(Keychain& keychain, std::string_view service, std::string_view account,
                           std::string_view data);

// The program's keychain: on Linux the Secret Service of the session bus. When no Secret
// Service is reachable each operation answers not_available.
std::shared_ptr<Keychain> default_keychain();
// The Secret Service keychain, items in the default collection keyed by the attributes
// "service" and "account".
std::shared_ptr<Keychain> secret_service_keychain();

}  // namespace platform
