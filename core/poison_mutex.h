#pragma once
// A mutex that becomes unusable after a holder failed: once an exception unwound through a
// thread while it held the lock, the data may be half-updated, and later lockers get an error
// instead of the data.
//
//   core::PoisonMutex<State> state;
//   auto guard = state.lock();
//   if (!guard) return core::fail("poisoned lock: another task failed inside");
//   (*guard)->field = 1;                       // or: State& s = **guard;
//
//   auto n = state.with_lock([](State& s) { return s.count; });   // Result<int, PoisonError>
//
// Poison is marked when a guard is destroyed during stack unwinding that began after the lock
// was taken (std::uncaught_exceptions() above its count at lock time), and when the function
// given to with_lock throws. The user-facing text for a poisoned lock belongs to the module
// that owns the lock.
//
// Lock order: the mutex is a leaf unless its owner's header says otherwise.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace core {

struct PoisonError {};

namespace detail {
// Reports the exception being handled (call inside a catch block) on standard error, one line.
void report_lock_holder_failure() noexcept;
}  // namespace detail

template <class T>
class PoisonMutex {
 public:
  // Holds the lock; pointer-like access to the data. Unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T* get() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    int exceptions_;
  };

  PoisonMutex()
    requires std::is_default_constructible_v<T>
  = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock. A poisoned mutex answers PoisonError (and is left unlocked).
  Result<Guard, PoisonError> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(PoisonError{});
    }
    return Guard(this);
  }

  // Takes the lock whether or not it is poisoned, for the rare reader documented to proceed
  // regardless.
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }

  // Runs f(T&) under the lock and returns its result. An exception thrown by f is caught here:
  // it is reported on standard error, the mutex is poisoned and the answer is PoisonError, as
  // it is when the mutex was poisoned already (then f does not run).
  template <class F>
  auto with_lock(F&& f) -> Result<std::invoke_result_t<F, T&>, PoisonError> {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!std::is_reference_v<R>, "with_lock: return a value, not a reference");
    auto guard = lock();
    if (!guard) return std::unexpected(PoisonError{});
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(f), **guard);
        return {};
      } else {
        return std::invoke(std::forward<F>(f), **guard);
      }
    } catch (...) {
      poisoned_.store(true);
      detail::report_lock_holder_failure();
      return std::unexpected(PoisonError{});
    }
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace core
