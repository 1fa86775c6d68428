#pragma once
// The serial queue that owns the room's state: requests, timers, delayed replies and whatever
// the audio threads hand over all run on it, one job at a time. Jobs run in order of their due
// time and, at equal times, in the order they were submitted, so jobs submitted with async run
// first in, first out.
//
// Threaded (the program): one worker thread, time from the steady clock. Manual (tests): jobs
// run only inside run_ready, advance or sync, on the calling thread, with time from a
// core::ManualClock.
//
// Lock: one mutex, a leaf. It is never held while a job runs or while a job is destroyed.
// A job that throws is reported on standard error; the next one runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/time.h"

namespace mirelo {

inline constexpr const char* kControlQueueLabel = "vuzevezor-aruz-control";

// A repeating timer; dropping the handle (or cancel) stops it. A firing that could not run in
// time is dropped: the next one comes at the next period boundary after the late one ran.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept : cancelled_(std::move(other.cancelled_)) {}
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel();
  explicit operator bool() const { return cancelled_ != nullptr; }

 private:
  friend class ControlQueue;
  explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class ControlQueue {
 public:
  using Job = std::move_only_function<void()>;
  using Duration = std::chrono::nanoseconds;

  static std::shared_ptr<ControlQueue> threaded(std::string label = kControlQueueLabel);
  static std::shared_ptr<ControlQueue> manual(std::shared_ptr<core::ManualClock> clock);

  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;
  ~ControlQueue();

  const std::string& label() const { return label_; }

  void async(Job job);
  void after(Duration delay, Job job);
  // Runs the job on the queue and waits until it has run. Never from the queue itself: there
  // it answers false at once without running the job (as after shutdown, or when the queue
  // dropped the job unrun).
  bool sync(Job job);
  // First firing after `first`, then every `period` (greater than zero).
  Timer repeating(Duration first, Duration period, std::function<void()> fire);

  // True on the thread that is running the queue's jobs, while it runs them.
  bool onQueue() const;

  // Drops every job not yet run and ends the worker; later submissions are dropped at once.
  void shutdown();

  // Manual queues only (the owner's thread). run_ready runs every job due by the clock's
  // present time, including those they submit that are due too; advance moves the clock
  // forward to each due time in turn, running the jobs, up to `by` from now. Both answer how
  // many jobs ran.
  std::size_t runReady();
  std::size_t advance(Duration by);

 private:
  struct Repeat {
    std::atomic<bool> cancelled{false};
    Duration period{};
    std::function<void()> fire;
  };
  struct Entry {
    Job job;
    std::shared_ptr<Repeat> repeat;  // set for a timer's firing
  };
  using Key = std::pair<Duration, std::uint64_t>;  // due time, submission order

  ControlQueue(std::string label, std::shared_ptr<core::ManualClock> clock);
  Duration now() const;
  void submit(Duration due, Entry entry);
  void runEntry(Duration due, Entry entry);
  std::optional<std::pair<Key, Entry>> takeDue(Duration now);
  void work();

  const std::string label_;
  const std::shared_ptr<core::ManualClock> clock_;  // set for a manual queue
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, Entry> entries_;
  std::uint64_t next_ = 0;
  bool stopped_ = false;
  std::atomic<std::thread::id> runner_{};
  std::thread worker_;
};

}  // namespace mirelo
