#include "core/tasks.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace core {

namespace detail {

void report_exception(const char* where) noexcept {
  const char* what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // One write per report, so that lines of concurrent reports do not interleave.
  char line[1024];
  int n = std::snprintf(line, sizeof line, "tolvekos: %s failed: %s\n", where, what);
  if (n < 0) return;
  std::size_t size = std::min(static_cast<std::size_t>(n), sizeof line - 1);
  if (size == sizeof line - 1) line[size - 1] = '\n';
  std::fwrite(line, 1, size, stderr);
}

void run_guarded(const std::function<void()>& task, const char* where) noexcept {
  try {
    if (task) task();
  } catch (...) {
    report_exception(where);
  }
}

}  // namespace detail

Runtime& Runtime::instance() {
  // Leaked on purpose, so that no static destructor can pull the runtime from under a task
  // still running at exit; the pointer keeps it reachable for the leak checker.
  static Runtime* const runtime =
      new Runtime(std::max<std::size_t>(kMinCommandWorkers, std::thread::hardware_concurrency()),
                  kDefaultBlockingCap, kDefaultKeepAlive);
  return *runtime;
}

Runtime::Runtime(std::size_t command_workers, std::size_t blocking_cap,
                 std::chrono::milliseconds keep_alive)
    : blocking_cap_(std::max<std::size_t>(1, blocking_cap)), keep_alive_(keep_alive) {
  command_workers = std::max<std::size_t>(1, command_workers);
  command_threads_.reserve(command_workers);
  for (std::size_t i = 0; i < command_workers; ++i)
    command_threads_.emplace_back(&Runtime::command_worker, this);
}

Runtime::~Runtime() {
  // The command pool first: its tasks may hand work to the blocking pool.
  {
    std::lock_guard lock(command_mutex_);
    command_stopping_ = true;
  }
  command_ready_.notify_all();
  for (auto& thread : command_threads_) thread.join();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(command_mutex_);
    dropped.swap(command_queue_);
  }
  dropped.clear();  // outside the lock: their captures' destructors may call spawn

  std::list<std::thread> exited;
  {
    std::unique_lock lock(blocking_mutex_);
    blocking_stopping_ = true;
    blocking_ready_.notify_all();
    blocking_all_gone_.wait(lock, [&] { return blocking_live_.empty(); });
    exited.swap(blocking_exited_);
    dropped.swap(blocking_queue_);
  }
  dropped.clear();
  for (auto& thread : exited) thread.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(command_mutex_);
    if (!command_stopping_) {
      command_queue_.push_back(std::move(task));
      task = nullptr;
    }
  }
  if (task) return;  // stopping: dropped here, outside the lock
  command_ready_.notify_one();
}

void Runtime::command_worker() {
  std::unique_lock lock(command_mutex_);
  for (;;) {
    command_ready_.wait(lock, [&] { return command_stopping_ || !command_queue_.empty(); });
    if (command_stopping_) return;
    std::function<void()> task = std::move(command_queue_.front());
    command_queue_.pop_front();
    lock.unlock();
    detail::run_guarded(task, "a task");
    task = nullptr;  // captures are destroyed outside the lock
    lock.lock();
  }
}

void Runtime::spawn_blocking(std::function<void()> task) {
  std::list<std::thread> exited;
  bool wake = false;
  {
    std::lock_guard lock(blocking_mutex_);
    exited.swap(blocking_exited_);
    if (!blocking_stopping_) {
      blocking_queue_.push_back(std::move(task));
      task = nullptr;
      // Every queued task not yet taken has an idle worker woken for it while there are
      // enough idle workers; otherwise a new thread takes it, up to the cap.
      if (blocking_idle_ >= blocking_queue_.size()) {
        wake = true;
      } else if (blocking_live_.size() < blocking_cap_) {
        auto self = blocking_live_.emplace(blocking_live_.end());
        try {
          *self = std::thread(&Runtime::blocking_worker, this, self);
        } catch (const std::system_error&) {
          // No thread now: the task stays queued for the next worker that frees up (or the
          // next spawn_blocking, which tries again to start one).
          blocking_live_.erase(self);
          detail::report_exception("starting a blocking worker");
        }
      }
    }
  }
  if (wake) blocking_ready_.notify_one();
  for (auto& thread : exited) thread.join();
  // A task refused because the runtime is stopping is destroyed here, outside the lock.
}

void Runtime::blocking_worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    if (blocking_queue_.empty() && !blocking_stopping_) {
      ++blocking_idle_;
      bool woken = blocking_ready_.wait_for(
          lock, keep_alive_, [&] { return blocking_stopping_ || !blocking_queue_.empty(); });
      --blocking_idle_;
      if (!woken) break;  // idle for the whole keep-alive
    }
    if (blocking_stopping_) break;
    std::function<void()> task = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    detail::run_guarded(task, "a blocking task");
    task = nullptr;
    lock.lock();
  }
  // Hand our own thread object over to be joined by whoever comes next; the runtime is not
  // touched after the lock is released.
  blocking_exited_.splice(blocking_exited_.end(), blocking_live_, self);
  if (blocking_live_.empty()) blocking_all_gone_.notify_all();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(blocking_mutex_);
  return blocking_live_.size();
}

}  // namespace core
