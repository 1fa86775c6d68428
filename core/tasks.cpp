#include "core/tasks.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace core {
namespace {

// Stalled windows in a row that ran long before the stall watcher counts one anyway.
constexpr int kOversleptWindows = 4;

}  // namespace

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
  static Runtime* const runtime = new Runtime(std::max<std::size_t>(kMinCore, std::thread::hardware_concurrency()),
                                              kDefaultCap, kDefaultKeepAlive);
  return *runtime;
}

Runtime::Runtime(std::size_t core, std::size_t cap, std::chrono::milliseconds keep_alive)
    : core_(std::max<std::size_t>(1, core)), cap_(std::max(core_, cap)), keep_alive_(keep_alive) {
  watcher_ = std::thread(&Runtime::watch_for_stalls, this);
}

Runtime::~Runtime() {
  std::list<std::thread> exited;
  std::deque<Job> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    backlog_.notify_all();
    all_gone_.wait(lock, [&] { return live_.empty(); });
    exited.swap(exited_);
    dropped.swap(queue_);
  }
  watcher_.join();
  dropped.clear();  // outside the lock: their captures' destructors may call spawn
  for (auto& thread : exited) thread.join();
}

void Runtime::spawn(std::function<void()> task, std::shared_ptr<Lane> lane) {
  std::list<std::thread> exited;
  bool wake_worker = false, wake_watcher = false;
  {
    std::lock_guard lock(mutex_);
    exited.swap(exited_);
    if (!stopping_) {
      Job job{std::move(task), std::move(lane)};
      task = nullptr;
      const bool covered = idle_ + starting_ > queue_.size();
      // Past the core, the first task of a lane gets a thread of its own, so that no lane
      // waits behind another.
      const bool own_thread = !covered && live_.size() >= core_ && job.lane && job.lane->running_ == 0 &&
                              job.lane->queued_ == 0;
      if (!own_thread || !start_thread(&job)) {
        if (job.lane) ++job.lane->queued_;
        queue_.push_back(std::move(job));
        if (covered) {
          // One idle worker is woken at a time; it wakes the next if more are queued, so a
          // burst of calls costs its caller one wake-up, not one each.
          wake_worker = waking_ == 0 && idle_ > 0;
          if (wake_worker) ++waking_;
        } else if (live_.size() < core_ && start_thread(nullptr)) {
          ++starting_;
        } else if (watcher_asleep_) {
          watcher_asleep_ = false;  // the watcher times this backlog
          wake_watcher = true;
        }
      }
    }
  }
  if (wake_worker) ready_.notify_one();
  if (wake_watcher) backlog_.notify_one();
  for (auto& thread : exited) thread.join();
  // A task refused because the runtime is stopping is destroyed here, outside the lock.
}

void Runtime::watch_for_stalls() {
  std::unique_lock lock(mutex_);
  int overslept = 0;
  while (!stopping_) {
    if (uncovered() == 0) {
      watcher_asleep_ = true;
      backlog_.wait(lock, [&] { return stopping_ || !watcher_asleep_; });
      continue;
    }
    const std::uint64_t taken = taken_;
    const auto began = std::chrono::steady_clock::now();
    backlog_.wait_for(lock, kStall, [&] { return stopping_; });
    if (stopping_ || taken_ != taken) {
      overslept = 0;
      continue;
    }
    // A window the watcher overslept (the machine ran something else, or this lock was busy)
    // says little about whether the workers wait. But on a machine that stays busy, say with
    // the very children our waiting workers started, every window runs long: a run of them
    // without progress counts, or queued calls would wait for as long as the load lasts.
    if (std::chrono::steady_clock::now() - began > 2 * kStall && ++overslept < kOversleptWindows) continue;
    overslept = 0;
    if (idle_ > 0 || starting_ > 0) {
      // Workers of ours that have not run yet: the machine is busy, not our workers waiting.
      // More threads would only wait for a processor too; the idle ones are woken instead.
      if (idle_ > waking_) {
        ++waking_;
        ready_.notify_one();
      }
      continue;
    }
    // Nothing was taken for the whole wait while every worker ran a task: they wait on
    // something, so the tasks queued behind them get threads, at most as many as run now
    // (the pool at most doubles per window), up to the bound.
    for (std::size_t added = 0, most = live_.size(); added < most && uncovered() > 0 && live_.size() < cap_ &&
                                                    start_thread(nullptr);
         ++added)
      ++starting_;
  }
}

bool Runtime::start_thread(Job* first) {
  auto self = live_.emplace(live_.end());
  // The job moves to the heap, so that it is still ours when no thread can start.
  std::unique_ptr<Job> held = first ? std::make_unique<Job>(std::move(*first)) : nullptr;
  try {
    *self = std::thread(&Runtime::worker, this, self, held.get());
  } catch (const std::system_error&) {
    live_.erase(self);
    if (held) *first = std::move(*held);
    detail::report_exception("starting a worker");
    return false;
  }
  if (held) {
    if (held->lane) ++held->lane->running_;
    held.release();  // the worker owns it now
  }
  return true;
}

Runtime::Job Runtime::pop_front() {
  Job job = std::move(queue_.front());
  queue_.pop_front();
  ++taken_;
  if (job.lane) {
    --job.lane->queued_;
    ++job.lane->running_;
  }
  return job;
}

Runtime::Job Runtime::pop_lane(const Lane& lane) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.lane.get() == &lane; });
  Job job = std::move(*it);
  queue_.erase(it);
  ++taken_;
  --job.lane->queued_;
  ++job.lane->running_;
  return job;
}

void Runtime::worker(Self self, Job* first) {
  std::unique_lock lock(mutex_);
  Job job;
  if (const std::unique_ptr<Job> owned(first); owned)
    job = std::move(*owned);
  else
    --starting_;
  for (;;) {
    if (!job.task) {
      if (queue_.empty() && !stopping_ && !wait_for_task(lock)) break;  // idle for the whole keep-alive
      if (stopping_) break;
      job = pop_front();
    }
    // Queued tasks that no woken worker is on its way to: wake the next idle one from here.
    const bool wake_next = queue_.size() > waking_ && idle_ > waking_;
    if (wake_next) ++waking_;
    lock.unlock();
    if (wake_next) ready_.notify_one();
    detail::run_guarded(job.task, "a task");
    job.task = nullptr;  // captures are destroyed outside the lock
    lock.lock();
    // The lane stays held until here, so its counts outlive the task's captures.
    const std::shared_ptr<Lane> lane = std::move(job.lane);
    job = {};
    if (lane) {
      --lane->running_;
      // A lane never waits behind others while it has a task queued and none running.
      if (lane->running_ == 0 && lane->queued_ > 0 && !stopping_) job = pop_lane(*lane);
    }
    if (!job.task && (live_.size() > cap_ || stopping_)) break;  // back within the bound
  }
  // Hand our own thread object over to be joined by whoever comes next; the runtime is not
  // touched after the lock is released.
  exited_.splice(exited_.end(), live_, self);
  if (live_.empty()) all_gone_.notify_all();
}

bool Runtime::wait_for_task(std::unique_lock<std::mutex>& lock) {
  ++idle_;
  const auto deadline = std::chrono::steady_clock::now() + keep_alive_;
  bool expired = false;
  while (!stopping_ && queue_.empty() && !expired) {
    expired = ready_.wait_until(lock, deadline) == std::cv_status::timeout;
    // Every return counts as the wake-up in flight, if there is one: a count that errs low
    // only wakes one worker more.
    if (waking_ > 0) --waking_;
  }
  --idle_;
  return stopping_ || !queue_.empty();
}

std::size_t Runtime::threads() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

}  // namespace core
