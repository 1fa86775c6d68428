/*
 * Keeps keychain items in one vector and lets a test decide how each kind of operation behaves. An
 * operation takes the mutex and passes through enter(), which counts it, waits if told to and may
 * end it with an injected status; only then are the arguments checked and the items used. Waiting
 * gives up the mutex, so other threads can work on the items or call release() meanwhile. What an
 * operation finds is therefore the state after its wait.
 */
#include <algorithm>

#include "platform/testing/memory_keychain.h"

namespace platform {

// The lock is held again on return, so callers can go straight on to the items. The behaviour is
// copied before the waits: a fail() made while this call waits affects later calls only.
std::optional<KeychainStatus> MemoryKeychain::enter(Op op, std::unique_lock<std::mutex>& lock) {
  ++calls_[op];
  const Behaviour b = behaviour_[op];
  // The predicate is never true, so neither a spurious wakeup nor the notify in release() cuts the
  // delay short.
  if (b.delay.count() > 0) released_.wait_for(lock, b.delay, [] { return false; });
  if (b.hang) {
    const auto generation = generation_;
    // Waits for the counter to move, not for the hang flag to clear, so a hang() set right after
    // release() cannot catch this call again.
    released_.wait(lock, [&] { return generation_ != generation; });
  }
  return b.status;
}

// The pointer goes into items_, so it holds only while the caller keeps the mutex and adds or
// erases nothing.
MemoryKeychain::Item* MemoryKeychain::locate(std::string_view service, std::string_view account) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& i) { return i.service == service && i.account == account; });
  return it == items_.end() ? nullptr : &*it;
}

KeychainResult<std::string> MemoryKeychain::find(std::string_view service, std::string_view account) {
  std::unique_lock lock(mutex_);
  if (auto status = enter(Op::find, lock)) return std::unexpected(*status);
  if (service.empty() || account.empty()) return std::unexpected(KeychainStatus::bad_parameter);
  if (auto* item = locate(service, account)) return item->data;
  return std::unexpected(KeychainStatus::item_not_found);
}

KeychainResult<void> MemoryKeychain::add(std::string_view service, std::string_view account,
                                         std::string_view data) {
  std::unique_lock lock(mutex_);
  if (auto status = enter(Op::add, lock)) return std::unexpected(*status);
  if (service.empty() || account.empty()) return std::unexpected(KeychainStatus::bad_parameter);
  // The search covers all keychains, so a pair that put() stored under another name also counts as
  // a duplicate here.
  if (locate(service, account)) return std::unexpected(KeychainStatus::duplicate_item);
  items_.push_back({"login", std::string(service), std::string(account), std::string(data)});
  return {};
}

KeychainResult<void> MemoryKeychain::replace(std::string_view service, std::string_view account,
                                             std::string_view data) {
  std::unique_lock lock(mutex_);
  if (auto status = enter(Op::replace, lock)) return std::unexpected(*status);
  if (service.empty() || account.empty()) return std::unexpected(KeychainStatus::bad_parameter);
  auto* item = locate(service, account);
  if (!item) return std::unexpected(KeychainStatus::item_not_found);
  item->data = std::string(data);
  return {};
}

KeychainResult<void> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::unique_lock lock(mutex_);
  if (auto status = enter(Op::remove, lock)) return std::unexpected(*status);
  if (service.empty() || account.empty()) return std::unexpected(KeychainStatus::bad_parameter);
  auto* item = locate(service, account);
  if (!item) return std::unexpected(KeychainStatus::item_not_found);
  // Items lie side by side in the vector, so the pointer's distance from data() is the index to
  // erase. A duplicate further on stays and is found next time.
  items_.erase(items_.begin() + (item - items_.data()));
  return {};
}

KeychainResult<std::vector<KeychainRecord>> MemoryKeychain::list(std::string_view service) {
  std::unique_lock lock(mutex_);
  if (auto status = enter(Op::list, lock)) return std::unexpected(*status);
  if (service.empty()) return std::unexpected(KeychainStatus::bad_parameter);
  std::vector<KeychainRecord> records;
  for (const auto& item : items_)
    if (item.service == service) records.push_back({item.service, item.account});
  for (const auto& [for_service, record] : extra_records_)
    if (for_service == service) records.push_back(record);
  if (records.empty()) return std::unexpected(KeychainStatus::item_not_found);
  return records;
}

void MemoryKeychain::put(std::string keychain_name, std::string service, std::string account,
                         std::string data) {
  std::lock_guard lock(mutex_);
  items_.push_back({std::move(keychain_name), std::move(service), std::move(account), std::move(data)});
}

void MemoryKeychain::add_listing_record(std::string service, KeychainRecord record) {
  std::lock_guard lock(mutex_);
  extra_records_.emplace_back(std::move(service), std::move(record));
}

void MemoryKeychain::fail(Op op, KeychainStatus status) {
  std::lock_guard lock(mutex_);
  // A stored ok would still fill the optional, and the operations would return it as an error.
  if (status == KeychainStatus::ok)
    behaviour_[op].status.reset();
  else
    behaviour_[op].status = status;
}

void MemoryKeychain::delay(Op op, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  behaviour_[op].delay = duration;
}

void MemoryKeychain::hang(Op op) {
  std::lock_guard lock(mutex_);
  behaviour_[op].hang = true;
}

void MemoryKeychain::release() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (auto& [op, b] : behaviour_) b.hang = false;
  }
  released_.notify_all();
}

int MemoryKeychain::calls(Op op) const {
  std::lock_guard lock(mutex_);
  // Looks up without operator[], which would insert an entry and cannot be used in a const method.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::size_t MemoryKeychain::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace platform
