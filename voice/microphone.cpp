/*
 * Decides under one mutex whether the room may claim the microphone or one-to-one voice may lease
 * it, so neither can slip in between the other's check and its change.
 */
#include "voice/microphone.h"

namespace voice {

std::atomic<bool> CLAIMED{false};
std::atomic<std::size_t> ONE_TO_ONE_LEASES{0};

std::mutex& microphone_lock() {
  static std::mutex lock;
  return lock;
}

core::PoisonMutex<bool>& conversation_active() {
  static core::PoisonMutex<bool> active(false);
  return active;
}

OneToOneLease& OneToOneLease::operator=(OneToOneLease&& other) noexcept {
  if (this != &other) {
    // The lease held so far is given back before the other one is taken over.
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void OneToOneLease::release() noexcept {
  // The exchange makes a second release, or one after a move, do nothing.
  if (std::exchange(held_, false)) ONE_TO_ONE_LEASES.fetch_sub(1);
}

core::Result<OneToOneLease> one_to_one_lease() {
  std::lock_guard lock(microphone_lock());
  if (CLAIMED.load()) return core::fail(kRoomHoldsMicrophone);
  ONE_TO_ONE_LEASES.fetch_add(1);
  return OneToOneLease();
}

core::Status with_microphone_lock() {
  std::lock_guard lock(microphone_lock());
  const bool conversation = *conversation_active().lock_ignoring_poison();
  if (conversation || ONE_TO_ONE_LEASES.load() != 0) return core::fail(kOneToOneBusy);
  if (CLAIMED.exchange(true)) return core::fail(kRoomAlreadyOwns);
  return {};
}

}  // namespace voice
