#pragma once
// The user's keychain as generic-password items: each item is found by its service and
// account and holds raw bytes. Operations answer with a status, never a text: each caller maps
// statuses to its own messages. Secret bytes are never logged or written to a plain file by
// any implementation.
//
// Implementations: MemoryKeychain (tests, below), the desktop's Secret Service on Linux
// (keychain_secret_service.cpp, the equivalent of the user's login keychain), and on macOS the
// Security framework's generic-password functions would sit behind the same interface.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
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

// ---------------------------------------------------------------------------------------------
// In-memory keychain for tests. Items may be stored in several named keychains, so that a
// listing holds duplicates; find, replace and remove use the first keychain that has the item.
// Each operation can be given a status to answer with, a delay, or a hang that lasts until
// release(). Safe to use from several threads.
class MemoryKeychain final : public Keychain {
 public:
  enum class Op : std::uint8_t { find, add, replace, remove, list };

  KeychainResult<std::string> find(std::string_view service, std::string_view account) override;
  KeychainResult<void> add(std::string_view service, std::string_view account,
                           std::string_view data) override;
  KeychainResult<void> replace(std::string_view service, std::string_view account,
                               std::string_view data) override;
  KeychainResult<void> remove(std::string_view service, std::string_view account) override;
  KeychainResult<std::vector<KeychainRecord>> list(std::string_view service) override;

  // Puts an item straight into the named keychain (no injected behaviour applies).
  void put(std::string keychain_name, std::string service, std::string account, std::string data);
  // A record that listings of `service` report besides the items (foreign or incomplete ones).
  void add_listing_record(std::string service, KeychainRecord record);

  // Later calls of `op` answer `status` (ok clears it) before touching any item.
  void fail(Op op, KeychainStatus status);
  // Later calls of `op` wait this long first (zero clears it).
  void delay(Op op, std::chrono::milliseconds duration);
  // Later calls of `op` wait until release() before going on.
  void hang(Op op);
  // Ends the hangs of calls waiting now and clears hang() for later calls; delays stay.
  void release();

  // How many calls of `op` have started.
  int calls(Op op) const;
  // How many items exist, over all keychains.
  std::size_t item_count() const;

 private:
  struct Item {
    std::string keychain;
    std::string service;
    std::string account;
    std::string data;
  };
  struct Behaviour {
    std::optional<KeychainStatus> status;
    std::chrono::milliseconds delay{0};
    bool hang = false;
  };

  // Counts the call, waits as told, and gives the injected status if any. Takes the lock.
  std::optional<KeychainStatus> enter(Op op, std::unique_lock<std::mutex>& lock);
  Item* locate(std::string_view service, std::string_view account);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t generation_ = 0;  // counts release() calls
  std::vector<Item> items_;
  std::vector<std::pair<std::string, KeychainRecord>> extra_records_;
  std::map<Op, Behaviour> behaviour_;
  std::map<Op, int> calls_;
};

}  // namespace platform
