/*
 * Hands functions from other threads to one bound thread through a locked deque. A post appends
 * and then signals both a condition variable, for the headless loop, and an optional hook, for a
 * foreign event loop; either way run_pending takes the functions out one by one and runs them
 * unlocked. post_and_wait adds a oneshot channel whose sender travels with the function, so
 * running it or dropping it both end the wait. Stopping is final, since nothing resets stopped_.
 */
#include "core/main_queue.h"

#include <cstdio>
#include <utility>

#include "core/tasks.h"

namespace core {

namespace {
constexpr const char* kTaskWhere = "a main-thread task";
}  // namespace

MainQueue& MainQueue::instance() {
  // Leaked on purpose (see Runtime::instance); the pointer keeps it reachable.
  static MainQueue* const queue = new MainQueue();
  return *queue;
}

MainQueue::~MainQueue() { stop(); }

void MainQueue::bind_current_thread() { main_thread_.store(std::this_thread::get_id()); }

bool MainQueue::on_main_thread() const {
  // Before any binding the stored id is the default one, which matches no running thread, so this
  // answers false everywhere.
  return main_thread_.load() == std::this_thread::get_id();
}

void MainQueue::post(std::function<void()> fn) {
  // Holding a reference of its own keeps the hook alive if set_wakeup replaces it before the call
  // below.
  std::shared_ptr<const std::function<void()>> wakeup;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      queue_.push_back(std::move(fn));
      queued = true;
      wakeup = wakeup_;
    }
  }
  if (!queued) return;  // dropped unrun, outside the lock
  posted_.notify_one();
  if (wakeup) detail::run_guarded(*wakeup, "the main-thread wakeup hook");
}

MainQueue::WaitStatus MainQueue::post_and_wait(std::function<void()> fn,
                                               std::optional<std::chrono::milliseconds> timeout) {
  if (is_stopped()) return WaitStatus::stopped;
  // Queuing here would block the very thread that has to run the function.
  if (on_main_thread()) {
    detail::run_guarded(fn, kTaskWhere);
    return WaitStatus::done;
  }
  auto [sender, receiver] = oneshot<void>();
  // Dropped unrun (by stop), the job takes its sender along, and the wait below ends `closed`.
  struct Job {
    std::function<void()> fn;
    Sender<void> done;
  };
  // std::function needs a copyable callable; sharing the job lets its copies refer to one sender.
  auto job = std::make_shared<Job>(Job{std::move(fn), std::move(sender)});
  post([job] {
    detail::run_guarded(job->fn, kTaskWhere);
    job->done.send();
  });
  job.reset();  // the queue's copy is now the only owner
  RecvResult<void> result = timeout ? receiver.recv_for(*timeout) : receiver.recv();
  switch (result.status) {
    case RecvStatus::value:
      return WaitStatus::done;
    case RecvStatus::timeout:
      return WaitStatus::timeout;
    case RecvStatus::closed:
      break;
  }
  return WaitStatus::stopped;
}

void MainQueue::set_wakeup(std::function<void()> wakeup) {
  auto hook = wakeup ? std::make_shared<const std::function<void()>>(std::move(wakeup)) : nullptr;
  bool pending = false;
  {
    // Storing the hook and checking the queue under one lock means a concurrent post either sees
    // the new hook or is seen here as pending.
    std::lock_guard lock(mutex_);
    wakeup_ = hook;
    pending = !queue_.empty();
  }
  if (hook && pending) detail::run_guarded(*hook, "the main-thread wakeup hook");
}

std::optional<std::function<void()>> MainQueue::take_next() {
  std::lock_guard lock(mutex_);
  if (stopped_ || queue_.empty()) return std::nullopt;
  std::function<void()> fn = std::move(queue_.front());
  queue_.pop_front();
  return fn;
}

std::size_t MainQueue::run_pending() {
  if (!check_main_thread("run_pending")) return 0;
  // A snapshot bounds the drain: with one function queued that posts another, this runs one,
  // returns 1 and leaves the second.
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex_);
    budget = queue_.size();
  }
  std::size_t ran = 0;
  while (ran < budget) {
    std::optional<std::function<void()>> fn = take_next();
    if (!fn) break;
    detail::run_guarded(*fn, kTaskWhere);
    ++ran;
  }
  return ran;
}

void MainQueue::run_until_stopped() {
  if (!check_main_thread("run_until_stopped")) return;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The predicate covers posts made before the wait began as well as spurious wakeups.
      posted_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
    }
    // The block above must have released the lock, because run_pending takes the same
    // non-recursive mutex.
    run_pending();
  }
}

void MainQueue::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  posted_.notify_all();
  // `dropped` goes out of scope here, outside the lock: each post_and_wait waiter now answers
  // `stopped`.
}

bool MainQueue::is_stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool MainQueue::check_main_thread(const char* what) const {
  if (on_main_thread()) return true;
  std::fprintf(stderr, "tolvekos: MainQueue::%s called off the main thread; nothing ran\n", what);
  return false;
}

}  // namespace core
