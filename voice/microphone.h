#pragma once
// Microphone arbitration between the voice room, which claims the microphone for a whole
// room, and one-to-one voice (listening, conversation mode, spoken replies), which holds a
// lease while it listens or speaks. A claim is refused while a lease exists or a
// conversation is on; a lease is refused while the room holds its claim.
//
// Lock order: microphone_lock() before the mutex of conversation_active(), never the other
// way; the conversation mutex is held only for one read or write. Neither is held across
// I/O, a child process or a wait. A holder that failed does not block later claims or
// leases: both are always taken and their values used as they stand (only the conversation
// commands report a poisoned conversation mutex).

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

#include "core/poison_mutex.h"
#include "core/result.h"

namespace voice {

inline constexpr const char* kRoomHoldsMicrophone = "End the Vuzevezor Aruz before starting a 1:1 voice conversation.";
inline constexpr const char* kOneToOneBusy =
    "End the 1:1 conversation or current speech before starting the Vuzevezor Aruz.";
inline constexpr const char* kRoomAlreadyOwns = "The Vuzevezor Aruz already owns the microphone.";

// Serialises every decision that reads CLAIMED, ONE_TO_ONE_LEASES or conversation_active and
// then changes one of them.
std::mutex& microphone_lock();

// True while the room owns the microphone. Set only by with_microphone_lock(); cleared
// without the lock by the room when its start fails, its end returns or its helper reports
// the room gone. Any code may read it without the lock for an early refusal.
extern std::atomic<bool> CLAIMED;

// Leases alive now; raised only under microphone_lock() while CLAIMED is false.
extern std::atomic<std::size_t> ONE_TO_ONE_LEASES;

// True while one-to-one conversation mode is on (set and cleared by the conversation
// commands).
core::PoisonMutex<bool>& conversation_active();

// One lease, released exactly once when it is destroyed, however the operation that holds
// it ends.
class OneToOneLease {
 public:
  OneToOneLease(OneToOneLease&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  OneToOneLease& operator=(OneToOneLease&& other) noexcept;
  OneToOneLease(const OneToOneLease&) = delete;
  OneToOneLease& operator=(const OneToOneLease&) = delete;
  ~OneToOneLease() { release(); }

 private:
  friend core::Result<OneToOneLease> one_to_one_lease();
  OneToOneLease() : held_(true) {}
  void release() noexcept;
  bool held_;
};

// A lease for a one-to-one voice operation, or kRoomHoldsMicrophone.
core::Result<OneToOneLease> one_to_one_lease();

// The room's claim: refused with kOneToOneBusy while a conversation is on or any lease
// exists, then with kRoomAlreadyOwns when the claim is held already.
core::Status with_microphone_lock();

}  // namespace voice
