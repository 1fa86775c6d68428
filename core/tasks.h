#pragma once
// The process-wide task runtime and the one-shot channel its callers wait on.
//
//  - `Runtime::instance().spawn(task)` runs a front-end command (or any short task) on the
//    command pool: a fixed set of workers, one per hardware thread and at least 4.
//  - `spawn_blocking(task)` runs work that blocks for long (child processes, network, model
//    calls, Keychain reads) on the blocking pool: the task starts at once on an idle worker or
//    on a new thread, up to a cap (512 by default; beyond it tasks queue in order). Idle
//    blocking workers exit after a keep-alive (10 s by default).
//  - `run_blocking(f)` runs `f` on the blocking pool and hands its result back through a
//    one-shot channel.
//
// No exception escapes a task: one that throws is caught at the pool boundary, reported on
// standard error as one line, and the worker goes on with the next task.
//
// Tasks are `std::function`, so what they capture must be copyable; a move-only capture (a
// `Sender`, a `unique_ptr`) goes in through `run_blocking` or behind a `std::shared_ptr`.
//
// Lock order: every lock here is a leaf. The channel's lock and each pool's lock are held only
// to touch their own queues and flags, never while a task, a value's destructor or any other
// caller's code runs, and never together.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace core {

// ---------------------------------------------------------------------------------------------
// One-shot channel: one value (or, for T = void, one signal) from one sender to one receiver.

enum class RecvStatus {
  value,    // the value arrived
  timeout,  // recv_for: nothing arrived in time; the channel stays open, a later recv may succeed
  closed,   // the sender was dropped without sending (or the value was already received)
};

// The outcome of a receive. `value` is set exactly when `status == RecvStatus::value`.
//   auto r = rx.recv_for(2s);
//   if (r) use(*r); else if (r.status == RecvStatus::timeout) ...
template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> value;

  explicit operator bool() const { return status == RecvStatus::value; }
  T& operator*() & { return *value; }
  const T& operator*() const& { return *value; }
  T&& operator*() && { return *std::move(value); }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

template <>
struct RecvResult<void> {
  RecvStatus status = RecvStatus::closed;

  explicit operator bool() const { return status == RecvStatus::value; }
};

namespace detail {

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Slot<T>> value;
  bool sender_done = false;    // sent, or dropped without sending
  bool receiver_gone = false;  // a value sent now is dropped at once
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;  // not connected: send does nothing
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Sends the value; only the first send of a sender counts, later ones do nothing. When the
  // receiver is already gone the value is dropped here.
  void send(detail::Slot<T> value)
    requires(!std::is_void_v<T>)
  {
    deliver(std::move(value));
  }
  void send()
    requires std::is_void_v<T>
  {
    deliver(std::monostate{});
  }

  // False once sent, dropped or moved from.
  bool connected() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> oneshot();

  explicit Sender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void deliver(detail::Slot<T> value) {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<detail::Slot<T>> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_gone)
        dropped.emplace(std::move(value));
      else
        state->value.emplace(std::move(value));
    }
    state->ready.notify_all();
  }

  void close() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
    }
    state->ready.notify_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // not connected: recv answers closed
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks until the value arrives or the sender is dropped.
  RecvResult<T> recv() {
    if (!state_) return {};
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_done; });
    return take(lock);
  }

  // As recv, but gives up after `timeout` with RecvStatus::timeout.
  RecvResult<T> recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return {};
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return state_->sender_done; })) {
      RecvResult<T> result;
      result.status = RecvStatus::timeout;
      return result;
    }
    return take(lock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> oneshot();

  explicit Receiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  // With the lock held and the sender done: moves the value out, if there is one.
  RecvResult<T> take(std::unique_lock<std::mutex>&) {
    RecvResult<T> result;
    if (!state_->value) return result;
    result.status = RecvStatus::value;
    if constexpr (!std::is_void_v<T>) result.value.emplace(std::move(*state_->value));
    state_->value.reset();
    return result;
  }

  void release() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<detail::Slot<T>> dropped;  // an unreceived value, destroyed after unlocking
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped.swap(state->value);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// The task runtime.

class Runtime {
 public:
  static constexpr std::size_t kMinCommandWorkers = 4;
  static constexpr std::size_t kDefaultBlockingCap = 512;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

  // The process-wide runtime: created on first use with the default sizes, never destroyed.
  static Runtime& instance();

  // A private runtime (for tests): `command_workers` threads start now (at least 1);
  // `blocking_cap` bounds the blocking pool (at least 1); idle blocking workers exit after
  // `keep_alive`.
  Runtime(std::size_t command_workers, std::size_t blocking_cap,
          std::chrono::milliseconds keep_alive);

  // Stops both pools: running tasks finish, queued tasks that have not started are dropped
  // without running (so a Sender they hold closes its channel), and every worker is joined.
  // Call it from a thread that is not one of this runtime's workers.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the command pool. After the runtime began stopping, the task is dropped.
  void spawn(std::function<void()> task);

  // Runs `task` on the blocking pool: at once on an idle worker or a new thread while the pool
  // is below its cap; otherwise it waits for a worker in order. Dropped after stopping began.
  void spawn_blocking(std::function<void()> task);

  // Runs `f` on the blocking pool; the receiver gets its result, or `closed` when f throws (or
  // the runtime stops before f ran).
  template <class F>
  auto run_blocking(F f) -> Receiver<std::invoke_result_t<F>>;

  std::size_t command_workers() const { return command_threads_.size(); }
  // Blocking-pool threads alive now (running a task or idle within their keep-alive).
  std::size_t blocking_threads() const;

 private:
  void command_worker();
  void blocking_worker(std::list<std::thread>::iterator self);
  std::vector<std::thread> take_exited_blocking_threads();  // call with blocking_mutex_ held

  // Command pool.
  std::mutex command_mutex_;
  std::condition_variable command_ready_;
  std::deque<std::function<void()>> command_queue_;
  bool command_stopping_ = false;
  std::vector<std::thread> command_threads_;

  // Blocking pool.
  const std::size_t blocking_cap_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex blocking_mutex_;
  std::condition_variable blocking_ready_;     // a task was queued, or stopping began
  std::condition_variable blocking_all_gone_;  // the last blocking worker exited
  std::deque<std::function<void()>> blocking_queue_;
  bool blocking_stopping_ = false;
  std::size_t blocking_idle_ = 0;    // workers waiting for a task
  std::list<std::thread> blocking_live_;    // one per worker that has not exited
  std::list<std::thread> blocking_exited_;  // exited, not joined yet
};

namespace detail {
// Runs a task at a thread boundary: an exception it throws is reported on standard error as
// one line ("tolvekos: <where> failed: <what>") and goes no further.
void run_guarded(const std::function<void()>& task, const char* where) noexcept;
void report_exception(const char* where) noexcept;  // call inside a catch block
}  // namespace detail

template <class F>
auto Runtime::run_blocking(F f) -> Receiver<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "run_blocking: return a value, not a reference");
  auto [sender, receiver] = oneshot<R>();
  // std::function needs a copyable callable; the move-only pair lives behind a shared_ptr.
  struct Job {
    F f;
    Sender<R> sender;
  };
  auto job = std::make_shared<Job>(Job{std::move(f), std::move(sender)});
  spawn_blocking([job] {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(job->f);
        job->sender.send();
      } else {
        job->sender.send(std::invoke(job->f));
      }
    } catch (...) {
      job->sender = Sender<R>();  // closes the channel now; the pool reports the exception
      throw;
    }
  });
  return std::move(receiver);
}

}  // namespace core
