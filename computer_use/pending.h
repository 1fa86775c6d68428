#pragma once
// The one confirmation that may wait for the user: the checked action, what inspection found,
// when it was asked for and in which epoch. At most one live entry; entries older than
// kPendingLifetime can no longer be approved and are dropped by the next new action.
//
// Lock order: the table's lock comes after EXECUTING and before INPUT, and is held only for the
// short table operations.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "computer_use/action.h"
#include "computer_use/inspect.h"
#include "computer_use/settings.h"
#include "core/result.h"

namespace computer_use {

inline constexpr const char* kPendingLockFailed = "pending lock failed";
inline constexpr const char* kAlreadyPending = "a confirmation is already pending; resolve or cancel it first";
inline constexpr const char* kUnknownPending = "unknown or consumed pending action";
inline constexpr std::chrono::seconds kPendingLifetime{60};

struct Pending {
  AxAction action;
  mac::Context context;
  Timing::Clock::time_point created;
  std::uint64_t epoch = 0;
};

// 24 random bytes as 48 lowercase hexadecimal digits.
std::string new_pending_id();

bool expired(const Pending& pending, Timing::Clock::time_point now);

// Drops expired entries; fails when a live one remains.
core::Status ensure_none_pending();
// Stores the entry only while trust is granted in its epoch and nothing live is pending.
core::Status store_pending(const std::string& id, Pending pending);
// Removes and returns the entry, without looking at its age.
core::Result<Pending> consume_pending(const std::string& id);
// Removes the entry if it is there.
void drop_pending(const std::string& id);
// The one entry, or every entry when `id` is absent.
core::Status cancel_pending(const std::optional<std::string>& id);
// The stop: empties the table, also behind a broken lock.
void clear_pending();
// The number of entries, live or expired (tests).
std::size_t pending_count();

}  // namespace computer_use
