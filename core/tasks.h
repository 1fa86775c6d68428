#pragma once
// The process-wide task runtime and the one-shot channel its callers wait on.
//
// One pool runs every task: a front-end call, a task that waits minutes on a child, the
// network or a dialog, and a task that only computes are all alike, and none has to say which
// it is. The pool grows while its workers wait:
//  - up to its core (one thread per hardware thread, at least 4) a task with no idle worker
//    gets a new thread at once;
//  - past the core, a task of a lane with nothing running or queued still gets a thread at
//    once. Each row of the command table is a lane, so a call of one command never waits
//    behind another command's calls, Stop included, whatever the others wait on;
//  - any other task queues, and when queued tasks have waited a short while (kStall) with no
//    worker freeing up while every worker runs a task, they get threads: the workers are
//    waiting, not busy. The pool at most doubles per such wait, and never grows while a
//    worker of its own is idle or starting (then the machine is busy, and the idle one is
//    woken instead). One idle worker is woken per burst of tasks; each worker that takes a
//    task wakes the next while more are queued than are woken;
//  - the pool's bound (512 threads by default) stops that growth; past it tasks queue in
//    order, still with one thread for a lane with nothing running. Threads never number more
//    than the bound plus the lanes in use. Idle workers exit after a keep-alive (10 s).
// A burst of quick calls of one command is thus served by the core, without a thread each.
//
//  - `Runtime::instance().spawn(task, lane)` runs a task.
//  - `run_blocking(f)` runs `f` as a task and hands its result back through a one-shot
//    channel, for a caller that goes on meanwhile. A caller that would only wait for it
//    calls `f` itself, wrapped in `run_caught` where a throw must become its own answer.
//
// No exception escapes a task: one that throws is caught at the pool boundary, reported on
// standard error as one line, and the worker goes on with the next task.
//
// Tasks are `std::function`, so what they capture must be copyable; a move-only capture (a
// `Sender`, a `unique_ptr`) goes in through `run_blocking` or behind a `std::shared_ptr`.
//
// Lock order: every lock here is a leaf. The channel's lock and the pool's lock are held only
// to touch their own queues, counts and flags, never while a task, a value's destructor or any
// other caller's code runs, and never together.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  static constexpr std::size_t kMinCore = 4;
  static constexpr std::size_t kDefaultCap = 512;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};
  // How long queued tasks wait with no worker freeing up before the pool grows for them.
  static constexpr std::chrono::milliseconds kStall{2};

  // Tasks that belong together (the calls of one command). Its counts are the runtime's,
  // kept under its lock; a task holds its lane until the runtime is done with it. Make each
  // with std::make_shared, never as an alias into a larger object: the runtime may drop the
  // last reference under its lock.
  class Lane {
   public:
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

   private:
    friend class Runtime;
    std::size_t running_ = 0;
    std::size_t queued_ = 0;
  };

  // The process-wide runtime: created on first use with the default sizes, never destroyed.
  static Runtime& instance();

  // A private runtime (for tests): `core` threads start on demand, `cap` (at least `core`
  // and 1) bounds the growth past it; idle workers exit after `keep_alive`. Only the thread
  // that watches for stalls starts now.
  Runtime(std::size_t core, std::size_t cap, std::chrono::milliseconds keep_alive);

  // Stops the pool: running tasks finish, queued tasks that have not started are dropped
  // without running (so a Sender they hold closes its channel), and every worker is joined.
  // Call it from a thread that is not one of this runtime's workers.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` as above. Dropped after stopping began.
  void spawn(std::function<void()> task, std::shared_ptr<Lane> lane = nullptr);

  // Runs `f` as a task; the receiver gets its result, or `closed` when f throws (or the
  // runtime stops before f ran).
  template <class F>
  auto run_blocking(F f) -> Receiver<std::invoke_result_t<F>>;

  // Worker threads alive now (running a task or idle within their keep-alive).
  std::size_t threads() const;

 private:
  struct Job {
    std::function<void()> task;
    std::shared_ptr<Lane> lane;
  };
  using Self = std::list<std::thread>::iterator;

  // A new thread that runs `first` (when given) before anything queued. Call with mutex_
  // held; false when no thread could start, and `first` is left as it was.
  bool start_thread(Job* first);
  void worker(Self self, Job* first);  // owns `first`
  // Call with mutex_ held, queue empty: waits as an idle worker; false after a whole
  // keep-alive without a task.
  bool wait_for_task(std::unique_lock<std::mutex>& lock);
  void watch_for_stalls();
  // Call with mutex_ held: queued tasks with no worker on its way to them.
  std::size_t uncovered() const { return queue_.size() - std::min(queue_.size(), idle_ + starting_); }
  Job pop_front();                 // call with mutex_ held
  Job pop_lane(const Lane& lane);  // the lane's oldest queued job; call with mutex_ held

  const std::size_t core_;
  const std::size_t cap_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;     // a task was queued, or stopping began
  std::condition_variable all_gone_;  // the last worker exited
  std::condition_variable backlog_;   // for the watcher: tasks queued with no worker, or stopping
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool watcher_asleep_ = false;  // waiting for a backlog, not timing one
  std::uint64_t taken_ = 0;      // queued tasks taken by a worker so far
  std::size_t idle_ = 0;         // workers waiting for a task
  std::size_t waking_ = 0;       // idle workers woken that have not looked at the queue yet
  std::size_t starting_ = 0;     // threads started that have not taken their first task yet
  std::list<std::thread> live_;    // one per worker that has not exited
  std::list<std::thread> exited_;  // exited, not joined yet
  std::thread watcher_;
};

namespace detail {
// Runs a task at a thread boundary: an exception it throws is reported on standard error as
// one line ("tolvekos: <where> failed: <what>") and goes no further.
void run_guarded(const std::function<void()>& task, const char* where) noexcept;
void report_exception(const char* where) noexcept;  // call inside a catch block
}  // namespace detail

// Runs `f` on this thread. When it throws, the exception is reported on standard error as one
// line, as a task's would be, and the answer is nullopt: the outcome of a task that ended
// without a result, for a command whose texts name that case.
template <class F>
auto run_caught(F&& f) -> std::optional<std::invoke_result_t<F>> {
  static_assert(!std::is_void_v<std::invoke_result_t<F>>, "run_caught: return a value");
  try {
    return std::invoke(std::forward<F>(f));
  } catch (...) {
    detail::report_exception("a task");
    return std::nullopt;
  }
}

template <class F>
auto Runtime::run_blocking(F f) -> Receiver<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "run_blocking: return a value, not a reference");
  auto [sender, receiver] = oneshot<R>();
  // std::function needs a copyable callable; the move-only pair lives behind a shared_ptr.
  struct Call {
    F f;
    Sender<R> sender;
  };
  auto job = std::make_shared<Call>(Call{std::move(f), std::move(sender)});
  spawn([job] {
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
