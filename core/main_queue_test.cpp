/*
 * Drives private MainQueue objects from real threads, with the test's own thread usually bound as
 * the main thread. Most tests post from a helper thread, drain with run_pending or
 * run_until_stopped, and join the helper before reading its results, so plain locals need no lock
 * of their own. Together they cover order, waiting, timeouts, stopping, the wakeup hook, throwing
 * functions and calls from the wrong thread.
 */
#include "core/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using WaitStatus = MainQueue::WaitStatus;

constexpr auto kLong = 10s;  // only reached when something is broken

// A one-shot latch between two threads. Once open it stays open, so opening it before the other
// side waits is not lost; wait_for answers false only if the time runs out first.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Notifying under the lock keeps a waiter from returning, and perhaps destroying the gate,
    // before the notification is done.
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(MainQueue, PostsFromOtherThreadsRunInOrderOnTheBoundThread) {
  MainQueue q;
  q.bind_current_thread();
  EXPECT_TRUE(q.on_main_thread());
  const auto main_id = std::this_thread::get_id();

  constexpr int kThreads = 3;
  constexpr int kPosts = 100;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the main thread
  std::atomic<int> off_main{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      EXPECT_FALSE(q.on_main_thread());
      for (int i = 0; i < kPosts; ++i)
        q.post([&, t, i] {
          if (std::this_thread::get_id() != main_id) ++off_main;
          seen[t].push_back(i);
        });
    });
  for (auto& p : posters) p.join();

  // The posters are joined, so all 3 * 100 = 300 functions are queued and a single drain must run
  // them.
  EXPECT_EQ(q.run_pending(), static_cast<std::size_t>(kThreads * kPosts));
  EXPECT_EQ(q.run_pending(), 0u);
  EXPECT_EQ(off_main.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
    // Order is checked per poster only, since posts of different threads may interleave in any
    // way.
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(MainQueue, HeadlessLoopRunsPostsUntilStopped) {
  MainQueue q;
  q.bind_current_thread();
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) q.post([&order, i] { order.push_back(i); });
    // The stop is itself a queued function, so it runs after the 50 before it. The post that
    // follows is dropped whether it arrives before or after the stop takes effect.
    q.post([&q] { q.stop(); });
    q.post([&order] { order.push_back(-1); });  // after stop: never runs
  });
  q.run_until_stopped();
  poster.join();
  EXPECT_TRUE(q.is_stopped());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainQueue, PostAndWaitRunsInlineOnTheMainThread) {
  MainQueue q;
  q.bind_current_thread();
  bool ran = false;
  // With no time limit, this call would hang the test if the function were queued instead of run
  // inline.
  EXPECT_EQ(q.post_and_wait([&] { ran = true; }, std::nullopt), WaitStatus::done);
  EXPECT_TRUE(ran);
  EXPECT_EQ(q.run_pending(), 0u);  // nothing was queued
}

TEST(MainQueue, PostAndWaitFromAnotherThreadWaitsForTheLoop) {
  MainQueue q;
  q.bind_current_thread();
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  // Both start with an answer the test does not expect, so `done` must come from the calls.
  WaitStatus unlimited = WaitStatus::stopped;
  WaitStatus limited = WaitStatus::stopped;
  std::thread caller([&] {
    unlimited = q.post_and_wait([&] { ran_on = std::this_thread::get_id(); }, std::nullopt);
    limited = q.post_and_wait([] {}, kLong);
    // Reached only after both waits have returned, and it is what lets the loop below end.
    q.stop();
  });
  q.run_until_stopped();
  caller.join();
  EXPECT_EQ(unlimited, WaitStatus::done);
  EXPECT_EQ(limited, WaitStatus::done);
  EXPECT_EQ(ran_on, main_id);
}

TEST(MainQueue, PostAndWaitTimesOutWhileTheLoopIsBusyAndRunsLater) {
  MainQueue q;
  q.bind_current_thread();  // the main thread is "busy": it runs nothing until below
  // Shared ownership lets the function outlive the call that gave up waiting for it.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  WaitStatus status = WaitStatus::done;
  std::thread caller([&] { status = q.post_and_wait([ran] { *ran = true; }, 2ms); });
  caller.join();
  EXPECT_EQ(status, WaitStatus::timeout);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(q.run_pending(), 1u);  // the function owns its captures and may still run
  EXPECT_TRUE(*ran);
}

TEST(MainQueue, PendingPostAndWaitAnswersStoppedAfterStop) {
  MainQueue q;
  q.bind_current_thread();
  Gate posted;
  // The hook runs after the function is in the queue, so an open gate proves that stop() will find
  // it there.
  q.set_wakeup([&] { posted.open(); });
  bool ran = false;
  WaitStatus status = WaitStatus::done;
  std::thread caller([&] { status = q.post_and_wait([&] { ran = true; }, std::nullopt); });
  ASSERT_TRUE(posted.wait_for(kLong));
  // Dropping the queued job destroys its sender, which ends the caller's unlimited wait.
  q.stop();
  caller.join();
  EXPECT_EQ(status, WaitStatus::stopped);
  EXPECT_FALSE(ran);
  EXPECT_EQ(q.run_pending(), 0u);
}

TEST(MainQueue, EverythingAfterStopIsRefused) {
  MainQueue q;
  q.bind_current_thread();
  q.stop();
  EXPECT_TRUE(q.is_stopped());
  bool ran = false;
  q.post([&] { ran = true; });
  EXPECT_EQ(q.run_pending(), 0u);
  // Even on the main thread, where the function would otherwise run inline, a stopped queue
  // refuses it.
  EXPECT_EQ(q.post_and_wait([&] { ran = true; }, std::nullopt), WaitStatus::stopped);
  WaitStatus other = WaitStatus::done;
  std::thread caller([&] { other = q.post_and_wait([&] { ran = true; }, kLong); });
  caller.join();
  EXPECT_EQ(other, WaitStatus::stopped);
  q.run_until_stopped();  // returns at once
  EXPECT_FALSE(ran);
}

TEST(MainQueue, StopFromAnotherThreadEndsTheHeadlessLoop) {
  MainQueue q;
  q.bind_current_thread();
  Gate running;
  q.post([&] { running.open(); });
  std::thread stopper([&] {
    // Waiting for the first function shows that the loop is already running when the stop arrives.
    running.wait_for(kLong);
    q.stop();
  });
  q.run_until_stopped();
  stopper.join();
  EXPECT_TRUE(q.is_stopped());
}

TEST(MainQueue, WakeupHookIsCalledAfterEachPost) {
  MainQueue q;
  q.bind_current_thread();
  std::atomic<int> wakeups{0};
  q.set_wakeup([&] { ++wakeups; });
  EXPECT_EQ(wakeups.load(), 0);  // nothing was queued
  std::thread poster([&] {
    q.post([] {});
    q.post([] {});
  });
  poster.join();
  q.post([] {});
  // Two posts from the helper and one from this thread; the hook runs on whichever thread posts.
  EXPECT_EQ(wakeups.load(), 3);
  EXPECT_EQ(q.run_pending(), 3u);

  // The empty braces make an empty std::function, which removes the hook.
  q.set_wakeup({});  // removed
  q.post([] {});
  EXPECT_EQ(wakeups.load(), 3);
}

TEST(MainQueue, WakeupHookInstalledLateIsCalledForWhatIsQueued) {
  MainQueue q;
  q.bind_current_thread();
  q.post([] {});
  int wakeups = 0;
  q.set_wakeup([&] { ++wakeups; });
  EXPECT_EQ(wakeups, 1);
}

TEST(MainQueue, WakeupHookDrivesADrainOnTheLoop) {
  // What a GUI backend does: the hook schedules a drain on its own loop.
  MainQueue q;
  q.bind_current_thread();
  MainQueue loop;  // stands in for the GUI toolkit's loop
  loop.bind_current_thread();
  // Each post to `q` puts one drain on `loop`. An early drain may take several functions, leaving
  // later ones with nothing to do.
  q.set_wakeup([&] { loop.post([&] { q.run_pending(); }); });
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 10; ++i) q.post([&order, i] { order.push_back(i); });
    // Queued last in `q`, this runs only after the ten numbers are recorded, though it stops the
    // other queue.
    q.post([&] { loop.stop(); });
  });
  loop.run_until_stopped();
  poster.join();
  ASSERT_EQ(order.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainQueue, RunPendingLeavesWhatTheDrainPostsForTheNextOne) {
  MainQueue q;
  q.bind_current_thread();
  int count = 0;
  q.post([&] {
    ++count;
    q.post([&] { ++count; });
  });
  // The inner function joins the queue during the drain, after its budget of 1 was fixed.
  EXPECT_EQ(q.run_pending(), 1u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(q.run_pending(), 1u);
  EXPECT_EQ(count, 2);
}

TEST(MainQueue, AThrowingFunctionIsReportedAndTheNextRuns) {
  MainQueue q;
  q.bind_current_thread();
  bool next = false;
  q.post([] { throw std::runtime_error("window gone"); });
  q.post([&] { next = true; });
  testing::internal::CaptureStderr();
  // A function that throws still counts as run, hence 2.
  EXPECT_EQ(q.run_pending(), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tolvekos: a main-thread task failed: window gone\n");
  EXPECT_TRUE(next);

  WaitStatus status = WaitStatus::stopped;
  testing::internal::CaptureStderr();
  // The thrown int is no std::exception, yet it must be caught too and the waiter still told
  // `done`. The loop below retries because the job may not be queued yet.
  std::thread caller([&] { status = q.post_and_wait([] { throw 1; }, kLong); });
  while (q.run_pending() == 0) std::this_thread::yield();
  caller.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, WaitStatus::done);
}

TEST(MainQueue, RunPendingOffTheMainThreadRunsNothing) {
  MainQueue q;
  q.bind_current_thread();
  bool ran = false;
  q.post([&] { ran = true; });
  // Starts at 1 so that the 0 checked below must come from the refused call.
  std::size_t count = 1;
  testing::internal::CaptureStderr();
  std::thread other([&] { count = q.run_pending(); });
  other.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(ran);
  EXPECT_NE(err.find("off the main thread"), std::string::npos);
  // The refused drain left the function queued for the right thread.
  EXPECT_EQ(q.run_pending(), 1u);
  EXPECT_TRUE(ran);
}

TEST(MainQueue, ProcessWideQueueIsOneObject) {
  EXPECT_EQ(&MainQueue::instance(), &MainQueue::instance());
}

}  // namespace
}  // namespace core
