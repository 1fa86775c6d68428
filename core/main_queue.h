#pragma once
// The main-thread queue: how other threads reach the thread that runs the window's event loop.
//
//   MainQueue::instance().bind_current_thread();      // once, on the main thread, at start
//   MainQueue::instance().post([] { ... });             // any thread; returns at once
//   auto s = MainQueue::instance().post_and_wait(fn, std::chrono::seconds(3));
//
// The event loop's side: a GUI backend installs a wakeup hook (`set_wakeup`) that schedules a
// drain on its own loop (for example with g_idle_add) and calls `run_pending` there; the
// headless backend calls `run_until_stopped`. `stop` ends both kinds for good.
//
// Functions run in the order they were posted, one at a time, on the bound thread. No exception
// escapes: one thrown by a posted function is caught, reported on standard error as one line,
// and the next function runs.
//
// Lock order: the queue's one lock is a leaf. It is never held while a posted function, the
// wakeup hook or a function's destructor runs.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace core {

class MainQueue {
 public:
  enum class WaitStatus {
    done,     // the function ran to its end (an exception it threw was reported)
    timeout,  // it did not finish in time; it may still run later
    stopped,  // the loop has stopped and will never run it
  };

  // The process-wide queue, created on first use and never destroyed.
  static MainQueue& instance();

  // A private queue (for tests). Destroying it drops what is still queued, unrun.
  MainQueue() = default;
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Makes the calling thread the main thread (a later call moves the binding).
  void bind_current_thread();
  bool on_main_thread() const;

  // Queues `fn` to run on the main thread and returns at once, then calls the wakeup hook.
  // After stop() the function is dropped unrun.
  void post(std::function<void()> fn);

  // Runs `fn` on the main thread and waits until it has finished, for at most `timeout`
  // (nullopt: no limit). Called on the main thread itself, `fn` runs inline at once, so this
  // never waits for itself. After a `timeout` answer the function may still run later: it must
  // own everything it captures (copies or shared_ptr, no references to the caller's locals).
  // Answers `stopped` when stop() came before the function ran, also for a call after stop().
  WaitStatus post_and_wait(std::function<void()> fn,
                           std::optional<std::chrono::milliseconds> timeout);

  // Installs the hook called after each post, on the posting thread, outside any lock; it must
  // be cheap and must not wait for the main thread. When functions are already queued, the hook
  // is called once at once. An empty function removes the hook.
  void set_wakeup(std::function<void()> wakeup);

  // Main thread only: runs the functions queued when the call began (not those they post in
  // turn, which get their own wakeup) and returns how many ran. Stops early after stop().
  // Called on another thread it runs nothing, reports the misuse and answers 0.
  std::size_t run_pending();

  // Main thread only (the headless backend's loop): waits for posts and runs them until
  // stop(). Returns at once when called on another thread (reporting the misuse).
  void run_until_stopped();

  // From any thread: ends the loop for good. Queued functions are dropped unrun (their waiters
  // answer `stopped`), as is everything posted later. A function already running finishes.
  void stop();
  bool is_stopped() const;

 private:
  bool check_main_thread(const char* what) const;
  std::optional<std::function<void()>> take_next();

  std::atomic<std::thread::id> main_thread_{};
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::shared_ptr<const std::function<void()>> wakeup_;
};

}  // namespace core
