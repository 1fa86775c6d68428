/*
 * Keeps pending work in a map keyed by due time and submission number, and feeds it to runEntry
 * one entry at a time. async, after, repeating and sync all enter through submit. Entries leave
 * through the worker's loop in work, or on a manual queue through runReady, which advance and sync
 * also drive. mutex_ guards the map and the stop flag, and is released before an entry runs;
 * runner_ names the running thread, so calls made from inside a job can be told apart.
 */
#include "helpers/mirelo/control_queue.h"

#include <vector>

#include "core/tasks.h"

namespace mirelo {

Timer& Timer::operator=(Timer&& other) noexcept {
  // Without this check a self-move would cancel the very timer it should keep. Otherwise the timer
  // held so far is stopped before the new flag is taken over.
  if (this != &other) {
    cancel();
    cancelled_ = std::move(other.cancelled_);
  }
  return *this;
}

void Timer::cancel() {
  // Only the flag is set: the queued entry stays in the map until it is due, and runEntry then
  // discards it. A firing already in progress is not interrupted.
  if (cancelled_) cancelled_->store(true);
  cancelled_.reset();
}

std::shared_ptr<ControlQueue> ControlQueue::threaded(std::string label) {
  std::shared_ptr<ControlQueue> queue(new ControlQueue(std::move(label), nullptr));
  // The worker holds a plain pointer, so it does not keep the queue alive; the destructor's
  // shutdown ends the loop and joins.
  queue->worker_ = std::thread([raw = queue.get()] { raw->work(); });
  return queue;
}

std::shared_ptr<ControlQueue> ControlQueue::manual(std::shared_ptr<core::ManualClock> clock) {
  return std::shared_ptr<ControlQueue>(new ControlQueue(kControlQueueLabel, std::move(clock)));
}

ControlQueue::ControlQueue(std::string label, std::shared_ptr<core::ManualClock> clock)
    : label_(std::move(label)), clock_(std::move(clock)) {}

ControlQueue::~ControlQueue() { shutdown(); }

ControlQueue::Duration ControlQueue::now() const {
  if (clock_) return clock_->now().time_since_epoch();
  return std::chrono::steady_clock::now().time_since_epoch();
}

void ControlQueue::submit(Duration due, Entry entry) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      // The rising number makes each key unique and keeps submission order among entries with
      // equal due times.
      entries_.emplace(Key{due, next_++}, std::move(entry));
      changed_.notify_all();
      return;
    }
  }
  // Stopped: `entry` is destroyed here, outside the lock.
}

void ControlQueue::async(Job job) { submit(now(), {std::move(job), nullptr}); }

void ControlQueue::after(Duration delay, Job job) { submit(now() + delay, {std::move(job), nullptr}); }

namespace {

// Tells a sync caller that its job ran or was dropped: it is destroyed either way.
struct SyncSignal {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool ran = false;
};
struct SyncNotice {
  std::shared_ptr<SyncSignal> signal;
  explicit SyncNotice(std::shared_ptr<SyncSignal> s) : signal(std::move(s)) {}
  // A moved-from notice has a null signal, so destroying it while the job is passed along does not
  // report completion early.
  SyncNotice(SyncNotice&&) = default;
  ~SyncNotice() {
    if (!signal) return;
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->done_changed.notify_all();
  }
};

}  // namespace

// Completion is tied to the destruction of the job's notice, so a stopped queue, which destroys
// the entry inside submit, releases the caller too. A job that throws never reaches the line
// setting ran, and sync answers false.
bool ControlQueue::sync(Job job) {
  if (onQueue()) return false;
  auto signal = std::make_shared<SyncSignal>();
  async([job = std::move(job), notice = SyncNotice(signal)]() mutable {
    job();
    std::lock_guard lock(notice.signal->mutex);
    notice.signal->ran = true;
  });
  if (clock_) {
    for (;;) {
      {
        std::lock_guard lock(signal->mutex);
        if (signal->done) return signal->ran;
      }
      // Nothing else runs a manual queue, so the caller drives it here. A count of 0 means no
      // progress is possible, and the loop must end rather than spin.
      if (runReady() == 0) {
        std::lock_guard lock(signal->mutex);
        return signal->done && signal->ran;
      }
    }
  }
  std::unique_lock lock(signal->mutex);
  signal->done_changed.wait(lock, [&] { return signal->done; });
  return signal->ran;
}

Timer ControlQueue::repeating(Duration first, Duration period, std::function<void()> fire) {
  auto repeat = std::make_shared<Repeat>();
  // A zero or negative period becomes one nanosecond, because runEntry divides by it.
  repeat->period = period > Duration::zero() ? period : Duration(1);
  repeat->fire = std::move(fire);
  // The timer's handle shares the flag through an aliasing pointer, so it holds the firing's
  // state alive but nothing more.
  std::shared_ptr<std::atomic<bool>> flag(repeat, &repeat->cancelled);
  submit(now() + first, {nullptr, std::move(repeat)});
  return Timer(std::move(flag));
}

bool ControlQueue::onQueue() const { return runner_.load() == std::this_thread::get_id(); }

std::optional<std::pair<ControlQueue::Key, ControlQueue::Entry>> ControlQueue::takeDue(Duration at) {
  std::lock_guard lock(mutex_);
  // Keys are sorted, so if the first entry is not due, none is.
  if (stopped_ || entries_.empty() || entries_.begin()->first.first > at) return std::nullopt;
  auto node = entries_.extract(entries_.begin());
  return std::pair{node.key(), std::move(node.mapped())};
}

// Runs one entry with no lock held, then queues a timer's next firing. An exception is caught here
// so that it neither ends the worker nor stops a repeating timer.
void ControlQueue::runEntry(Duration due, Entry entry) {
  try {
    if (entry.repeat) {
      if (entry.repeat->cancelled.load()) return;
      entry.repeat->fire();
    } else {
      entry.job();
    }
  } catch (...) {
    core::detail::report_exception(label_.c_str());
  }
  // The flag is read again because the firing itself may have cancelled the timer.
  if (!entry.repeat || entry.repeat->cancelled.load()) return;
  // The next boundary after now: firings missed while the queue was busy are dropped.
  const Duration period = entry.repeat->period;
  const Duration present = now();
  Duration next = due + period;
  // With due 8 s, period 2 s and present 15 s, 10 s has passed, so next is 8 + 2 * (7 / 2 + 1) =
  // 16 s. The result is later than present, so runReady cannot loop on one timer while the clock
  // stands still.
  if (next <= present) next = due + period * ((present - due) / period + 1);
  submit(next, std::move(entry));
}

void ControlQueue::work() {
  runner_.store(std::this_thread::get_id());
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Duration due = entries_.begin()->first.first;
    if (due > now()) {
      // An earlier entry or shutdown can end this wait, so the loop starts over and looks at the
      // first entry again.
      changed_.wait_until(lock, std::chrono::steady_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(due)));
      continue;
    }
    auto node = entries_.extract(entries_.begin());
    lock.unlock();
    runEntry(node.key().first, std::move(node.mapped()));
    lock.lock();
  }
}

void ControlQueue::shutdown() {
  std::map<Key, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(entries_);
    changed_.notify_all();
  }
  // A job may call shutdown on the worker, where joining itself would deadlock. From another
  // thread the join waits for the running job to finish.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  // `dropped` is destroyed here, outside the lock.
}

std::size_t ControlQueue::runReady() {
  if (!clock_ || onQueue()) return 0;
  // Marks this thread as the runner so that onQueue is true inside jobs, and nested sync, runReady
  // and advance calls return at once.
  runner_.store(std::this_thread::get_id());
  std::size_t ran = 0;
  while (auto due = takeDue(now())) {
    runEntry(due->first.first, std::move(due->second));
    ++ran;
  }
  runner_.store(std::thread::id());
  return ran;
}

std::size_t ControlQueue::advance(Duration by) {
  if (!clock_ || onQueue()) return 0;
  const Duration until = now() + by;
  std::size_t ran = runReady();
  for (;;) {
    std::optional<Duration> due;
    {
      std::lock_guard lock(mutex_);
      if (!stopped_ && !entries_.empty() && entries_.begin()->first.first <= until)
        due = entries_.begin()->first.first;
    }
    if (!due) break;
    // The clock stops at each due time, so a job sees its own time, and what it submits can still
    // run in this call. Advancing 99 ms with a job due at 50 ms that adds one 10 ms later stops at
    // 50, 60 and then 99.
    if (*due > now()) clock_->set(core::TimePoint(*due));
    ran += runReady();
  }
  if (until > now()) clock_->set(core::TimePoint(until));
  return ran + runReady();
}

}  // namespace mirelo
