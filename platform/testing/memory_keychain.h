#pragma once
// In-memory keychain for tests. Items may be stored in several named keychains, so that a
// listing holds duplicates; find, replace and remove use the first keychain that has the item.
// Each operation can be given a status to answer with, a delay, or a hang that lasts until
// release(). Safe to use from several threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain.h"

namespace platform {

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
