/*
 * Keeps confirmations in a map by id behind one mutex, which the table functions hold for their
 * whole run. ensure_none_pending and store_pending drop expired entries and refuse if one is left,
 * which keeps the map at one entry at most. consume_pending ignores age, so its caller has to ask
 * expired.
 */
#include "computer_use/pending.h"

#include <map>

#include "computer_use/state.h"
#include "core/poison_mutex.h"
#include "core/random.h"

namespace computer_use {
namespace {

using Table = std::map<std::string, Pending, std::less<>>;

core::PoisonMutex<Table>& table() {
  static auto* t = new core::PoisonMutex<Table>();  // lives as long as the process
  return *t;
}

void drop_expired(Table& entries) {
  const auto now = timing()->clock();
  std::erase_if(entries, [&](const auto& entry) { return expired(entry.second, now); });
}

}  // namespace

std::string new_pending_id() { return core::hex_lower(core::random_bytes(24)); }

// An entry exactly 60 seconds old is still live; one of 61 seconds is expired.
bool expired(const Pending& pending, Timing::Clock::time_point now) { return now - pending.created > kPendingLifetime; }

core::Status ensure_none_pending() {
  auto guard = table().lock();
  if (!guard) return core::fail(kPendingLockFailed);
  drop_expired(**guard);
  if (!(*guard)->empty()) return core::fail(kAlreadyPending);
  return {};
}

core::Status store_pending(const std::string& id, Pending pending) {
  auto guard = table().lock();
  if (!guard) return core::fail(kPendingLockFailed);
  // Read under the table's lock, so no other table operation comes between this check and the
  // insertion.
  if (!trusted() || epoch() != pending.epoch) return core::fail(kNotTrusted);
  drop_expired(**guard);
  if (!(*guard)->empty()) return core::fail(kAlreadyPending);
  (*guard)->emplace(id, std::move(pending));
  return {};
}

core::Result<Pending> consume_pending(const std::string& id) {
  auto guard = table().lock();
  if (!guard) return core::fail(kPendingLockFailed);
  // Taking the node out under the lock lets only one of two simultaneous approvals of an id
  // succeed.
  auto node = (*guard)->extract(id);
  if (!node) return core::fail(kUnknownPending);
  return std::move(node.mapped());
}

void drop_pending(const std::string& id) {
  auto guard = table().lock();
  if (guard) (*guard)->erase(id);
}

core::Status cancel_pending(const std::optional<std::string>& id) {
  auto guard = table().lock();
  if (!guard) return core::fail(kPendingLockFailed);
  // Clearing succeeds even on an empty table, while a named id has to be there.
  if (!id) {
    (*guard)->clear();
  } else if ((*guard)->erase(*id) == 0) {
    return core::fail(kUnknownPending);
  }
  return {};
}

void clear_pending() { table().lock_ignoring_poison()->clear(); }

std::size_t pending_count() { return table().lock_ignoring_poison()->size(); }

}  // namespace computer_use
