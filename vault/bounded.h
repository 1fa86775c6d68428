#pragma once
// One keychain job on a short-lived thread of its own, waited for at most a limit.

#include <chrono>
#include <functional>
#include <optional>

#include "core/tasks.h"

namespace vault::detail {

// Starts a detached thread named "keychain-read" running `body`; false when it cannot start.
bool start_reader(std::function<void()> body);

// The job's outcome, or nullopt when it did not answer within `limit`, ended without an
// outcome (known at once), or its thread could not start. A late outcome finds no receiver
// and is dropped on the reader's thread.
template <class T, class Job>
std::optional<T> bounded(Job job, std::chrono::milliseconds limit) {
  auto [sender, receiver] = core::oneshot<T>();
  auto tx = std::make_shared<core::Sender<T>>(std::move(sender));
  const bool started = start_reader([tx, job = std::move(job)]() mutable {
    try {
      tx->send(job());
    } catch (...) {
      // No outcome: the sender is dropped below and the waiter learns it at once.
    }
    tx.reset();
  });
  if (!started) return std::nullopt;
  tx.reset();
  auto got = receiver.recv_for(limit);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace vault::detail
