/*
 * Exercises one-shot channels, a thread pool and the blocking calls built on both, using real
 * threads. Tasks report through small latches and then block on another latch, so the test thread
 * knows how many of them run at once before it checks thread counts or order. The channel tests
 * drop, move or reuse one end and look at the status the other end reads. The error tests capture
 * stderr, let a later task prove that the failing ones are done, and only then compare the text.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// Only reached when something is broken: a failing test fails instead of hanging.
constexpr auto kLong = 10s;

// Threads arrive; a waiter learns when all have. Waits have a deadline.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void arrive() {
    std::lock_guard lock(mutex_);
    // The test is <= 0, not == 0, so surplus arrivals leave the countdown satisfied. Notifying
    // under the lock means a waiter cannot return, and perhaps destroy this object, before
    // notify_all has finished.
    if (--count_ <= 0) changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before blocking, so arrivals that came earlier are not missed. At
    // the deadline its current value is returned: false means that some arrivals are still
    // outstanding.
    return changed_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_; goes below zero when more threads arrive than were expected.
  int count_;
};

// Closed until opened, then open for good.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }
  // A snapshot: false says nothing about the next moment unless the test itself controls who opens
  // the gate.
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Opens a gate when the scope ends, so that a failed assertion does not leave tasks blocked.
struct OpenOnExit {
  // Held by reference, so the gate must be declared before the guard. Opening a gate that is open
  // already changes nothing, so tests may also open it themselves.
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// ---- one-shot channel -------------------------------------------------------------------------

TEST(Oneshot, DeliversTheValue) {
  auto [tx, rx] = oneshot<std::string>();
  tx.send("hello");
  // One send uses the sender up: it reads as unconnected even before the value is received.
  EXPECT_FALSE(tx.connected());
  RecvResult<std::string> r = rx.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, RecvStatus::value);
  EXPECT_EQ(*r, "hello");
  EXPECT_EQ(r->size(), 5u);
}

TEST(Oneshot, DeliversAcrossThreads) {
  auto [tx, rx] = oneshot<int>();
  // The lambda is mutable because a captured tx would otherwise be const inside it.
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  RecvResult<int> r = rx.recv();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(Oneshot, CarriesMoveOnlyValues) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  tx.send(std::make_unique<int>(3));
  auto r = rx.recv_for(kLong);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 3);
}

TEST(Oneshot, TimesOutThenStillReceives) {
  auto [tx, rx] = oneshot<int>();
  RecvResult<int> r = rx.recv_for(2ms);
  EXPECT_EQ(r.status, RecvStatus::timeout);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.value.has_value());
  tx.send(5);
  // The timeout neither closed the channel nor used the receiver up, so the same rx gets a value
  // sent later.
  r = rx.recv_for(2ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

TEST(Oneshot, DroppedSenderCloses) {
  // Moving an end into a local of an inner block destroys it at the closing brace, while the
  // binding lives on to the end of the test. Other tests drop an end in the same way.
  auto [tx, rx] = oneshot<int>();
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::closed);
}

TEST(Oneshot, SenderDroppedOnAnotherThreadWakesTheReceiver) {
  auto [tx, rx] = oneshot<int>();
  Gate receiving;
  std::thread dropper([tx = std::move(tx), &receiving]() mutable {
    // Holds the drop back until the test thread is about to receive. The drop may still come just
    // before or during recv(); both orders must end in closed.
    receiving.wait_for(kLong);
    Sender<int> gone = std::move(tx);
  });
  receiving.open();
  RecvResult<int> r = rx.recv();
  dropper.join();
  EXPECT_EQ(r.status, RecvStatus::closed);
}

TEST(Oneshot, ReassigningASenderClosesItsOldChannel) {
  auto [tx, rx] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  // The assignment gives up tx's first channel, so rx reads closed, and from here on tx feeds rx2.
  tx = std::move(tx2);
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
  tx.send(1);
  EXPECT_EQ(*rx2.recv(), 1);
}

TEST(Oneshot, VoidSignals) {
  auto [tx, rx] = oneshot<void>();
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::timeout);
  tx.send();
  RecvResult<void> r = rx.recv();
  EXPECT_TRUE(r);
  EXPECT_EQ(r.status, RecvStatus::value);

  auto [tx2, rx2] = oneshot<void>();
  { Sender<void> gone = std::move(tx2); }
  EXPECT_EQ(rx2.recv().status, RecvStatus::closed);
}

TEST(Oneshot, OnlyTheFirstSendCountsAndAValueIsReceivedOnce) {
  auto [tx, rx] = oneshot<int>();
  tx.send(1);
  tx.send(2);  // does nothing
  EXPECT_EQ(*rx.recv(), 1);
  // Once its value has been taken the channel reads as closed, so a second recv() returns at once
  // instead of blocking.
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
}

TEST(Oneshot, SendingAfterTheReceiverIsGoneDropsTheValue) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
  tx.send(value);
  // A count of 1 means that only the local pointer is left: the copy given to send() was not kept.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Oneshot, DroppingTheReceiverDropsAnUnreceivedValue) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
  // The sender is still in scope here, so it is the receiver's end that released the stored copy
  // and took the count from 2 to 1.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Oneshot, UnconnectedEndsAreHarmless) {
  Receiver<int> rx;
  // A default-constructed receiver has no sender to wait for, so recv() must answer closed rather
  // than block.
  EXPECT_EQ(rx.recv().status, RecvStatus::closed);
  Sender<int> tx;
  EXPECT_FALSE(tx.connected());
  tx.send(1);
}

// ---- the pool --------------------------------------------------------------------------------

TEST(Runtime, ServesAnEleventhWhileTenWait) {
  Gate release;
  Countdown started(10);
  Countdown finished(10);
  Gate eleventh;
  // A core of two: the others start because the first ones wait, not because they are many.
  Runtime rt(2, Runtime::kDefaultCap, Runtime::kDefaultKeepAlive);
  // Declared after the runtime and so destroyed before it: if an assertion returns early, the gate
  // opens first and the pool's destructor does not have to sit out the tasks' long waits.
  OpenOnExit guard{release};

  for (int i = 0; i < 10; ++i)
    rt.spawn([&] {
      started.arrive();
      release.wait_for(kLong);
      finished.arrive();
    });
  // No task gets past its wait until the gate opens, so ten arrivals mean ten tasks running at the
  // same time on a pool with a core of two.
  ASSERT_TRUE(started.wait_for(kLong));
  rt.spawn([&] { eleventh.open(); });
  EXPECT_TRUE(eleventh.wait_for(kLong));
  EXPECT_FALSE(release.is_open());
  release.open();
  EXPECT_TRUE(finished.wait_for(kLong));
}

TEST(Runtime, ProcessWideRuntimeServesAnEleventhWhileTenWait) {
  // Shared state outlives the test should a task still hold it.
  struct State {
    Gate release;
    Countdown started{10};
    Countdown finished{10};
    Gate eleventh;
  };
  auto state = std::make_shared<State>();
  // Refers into *state, which is declared earlier and therefore still exists when the guard opens
  // the gate.
  OpenOnExit guard{state->release};
  Runtime& rt = Runtime::instance();
  EXPECT_EQ(&rt, &Runtime::instance());
  for (int i = 0; i < 10; ++i)
    rt.spawn([state] {
      state->started.arrive();
      state->release.wait_for(kLong);
      state->finished.arrive();
    });
  ASSERT_TRUE(state->started.wait_for(kLong));
  rt.spawn([state] { state->eleventh.open(); });
  EXPECT_TRUE(state->eleventh.wait_for(kLong));
  state->release.open();
  EXPECT_TRUE(state->finished.wait_for(kLong));
}

TEST(Runtime, RunsManyTasks) {
  Runtime rt(4, 4, Runtime::kDefaultKeepAlive);
  constexpr int kTasks = 2000;
  Countdown finished(kTasks);
  std::atomic<int> sum{0};
  for (int i = 0; i < kTasks; ++i)
    rt.spawn([&, i] {
      // Added before arrive(), so the sum is complete once the countdown is. The index is captured
      // by value because the loop goes on changing i.
      sum += i;
      finished.arrive();
    });
  ASSERT_TRUE(finished.wait_for(kLong));
  // The indices 0 to 1999 add up to 2000 * 1999 / 2 = 1999000; a lost task other than the one with
  // index 0 would show here.
  EXPECT_EQ(sum.load(), kTasks * (kTasks - 1) / 2);
  EXPECT_LE(rt.threads(), 4u);
}

// A burst from one caller wakes one idle worker, which wakes the next: every idle worker must
// get to work, for these tasks finish only together. No keep-alive expiry comes to the rescue.
TEST(Runtime, ABurstPutsEveryIdleWorkerToWork) {
  constexpr int kWorkers = 4;
  Runtime rt(kWorkers, kWorkers, std::chrono::hours(1));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Countdown started(kWorkers);
    Countdown finished(kWorkers);
    for (int i = 0; i < kWorkers; ++i)
      rt.spawn([&] {
        started.arrive();
        // Each task waits for the other three, so a round completes in time only with all four
        // workers busy together. The first round starts the threads; the later ones must wake them
        // from idleness.
        started.wait_for(kLong);
        finished.arrive();
      });
    ASSERT_TRUE(finished.wait_for(kLong));
    EXPECT_EQ(rt.threads(), static_cast<std::size_t>(kWorkers));
  }
}

TEST(Runtime, TasksPastTheBoundQueue) {
  Gate release;
  Countdown started(2);
  Gate third;
  Runtime rt(2, 2, Runtime::kDefaultKeepAlive);
  OpenOnExit guard{release};

  for (int i = 0; i < 2; ++i)
    rt.spawn([&] {
      started.arrive();
      release.wait_for(kLong);
    });
  ASSERT_TRUE(started.wait_for(kLong));
  rt.spawn([&] { third.open(); });
  // Both threads are held and the bound is two, so the third spawn must have queued its task
  // instead of starting a thread.
  EXPECT_EQ(rt.threads(), 2u);
  EXPECT_FALSE(third.is_open());  // both threads are held: it cannot have started
  release.open();
  EXPECT_TRUE(third.wait_for(kLong));
  EXPECT_EQ(rt.threads(), 2u);
}

TEST(Runtime, PastTheBoundALaneWithNothingRunningStillRuns) {
  Gate release_a, release_b;
  Countdown a_started(2);
  Gate b1, b2, a3, plain;
  Runtime rt(2, 2, Runtime::kDefaultKeepAlive);
  OpenOnExit guard_a{release_a}, guard_b{release_b};
  // A lane is told apart by its shared object: tasks spawned with the same pointer belong
  // together.
  const auto a = std::make_shared<Runtime::Lane>();
  const auto b = std::make_shared<Runtime::Lane>();

  for (int i = 0; i < 2; ++i)
    rt.spawn(
        [&] {
          a_started.arrive();
          release_a.wait_for(kLong);
        },
        a);
  ASSERT_TRUE(a_started.wait_for(kLong));
  rt.spawn([&] { a3.open(); }, a);       // its lane runs already: it queues
  rt.spawn([&] { plain.open(); });       // no lane: it queues
  rt.spawn(
      [&] {
        b1.open();
        release_b.wait_for(kLong);
      },
      b);  // a thread of its own, past the bound
  ASSERT_TRUE(b1.wait_for(kLong));
  // Two threads held by lane a plus the extra one for lane b: 2 + 1 = 3, one past the bound.
  EXPECT_EQ(rt.threads(), 3u);
  rt.spawn([&] { b2.open(); }, b);  // its lane runs already: it queues, behind the others

  // When b's task ends, its thread takes b's queued task before anything older, then leaves.
  release_b.open();
  EXPECT_TRUE(b2.wait_for(kLong));
  EXPECT_FALSE(a3.is_open());
  EXPECT_FALSE(plain.is_open());
  release_a.open();
  EXPECT_TRUE(a3.wait_for(kLong));
  EXPECT_TRUE(plain.wait_for(kLong));
  // The surplus thread leaves some time after b2 opens, and no latch signals that, so the count is
  // polled up to a deadline.
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (rt.threads() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt.threads(), 2u);
}

TEST(Runtime, IdleWorkersExitAfterTheKeepAlive) {
  Runtime rt(4, 4, 5ms);
  // Constructing the pool starts no thread; the first spawn does.
  EXPECT_EQ(rt.threads(), 0u);
  Gate done;
  rt.spawn([&] { done.open(); });
  ASSERT_TRUE(done.wait_for(kLong));
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (rt.threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt.threads(), 0u);

  Gate again;  // a new thread starts for the next task
  rt.spawn([&] { again.open(); });
  EXPECT_TRUE(again.wait_for(kLong));
}

TEST(Runtime, ThrowingTaskIsReportedAndTheWorkerSurvives) {
  Runtime rt(1, 1, Runtime::kDefaultKeepAlive);  // one thread: the same worker goes on
  Gate after;
  // Capturing starts before the first spawn, since a worker may report a failure immediately.
  testing::internal::CaptureStderr();
  rt.spawn([] { throw std::runtime_error("boom"); });
  rt.spawn([] { throw 42; });
  rt.spawn([&] { after.open(); });
  // With a single worker taking tasks in order, this one running means that both reports are
  // written. The outcome is stored rather than asserted, so the capture is always ended first.
  bool ran = after.wait_for(kLong);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_EQ(err,
            "tolvekos: a task failed: boom\n"
            "tolvekos: a task failed: unknown exception\n");
  EXPECT_EQ(rt.threads(), 1u);
}

TEST(Runtime, TasksMaySpawnMoreTasks) {
  Runtime rt(2, 2, Runtime::kDefaultKeepAlive);
  Gate done;
  // The second and third spawns are made from inside a running task, so spawn must work on the
  // pool's own threads as well.
  rt.spawn([&] { rt.spawn([&] { rt.spawn([&] { done.open(); }); }); });
  EXPECT_TRUE(done.wait_for(kLong));
}

TEST(Runtime, DestructorWaitsForRunningTasks) {
  auto rt = std::make_unique<Runtime>(2, 2, Runtime::kDefaultKeepAlive);
  Gate release;
  Countdown both(2);
  std::atomic<int> finished{0};
  OpenOnExit guard{release};
  for (int i = 0; i < 2; ++i)
    rt->spawn([&] {
      both.arrive();
      release.wait_for(kLong);
      ++finished;
    });
  ASSERT_TRUE(both.wait_for(kLong));
  // The test thread is about to block in the pool's destructor, so another thread has to open the
  // gate. If it opens before reset() begins, the final count must still be 2.
  std::thread opener([&] { release.open(); });
  rt.reset();
  opener.join();
  EXPECT_EQ(finished, 2);
}

// ---- run_blocking -----------------------------------------------------------------------------

TEST(Runtime, RunBlockingDeliversTheResult) {
  Runtime rt(4, 4, Runtime::kDefaultKeepAlive);
  Receiver<int> rx = rt.run_blocking([] { return 6 * 7; });
  RecvResult<int> r = rx.recv_for(kLong);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

TEST(Runtime, RunBlockingTakesAndReturnsMoveOnlyValues) {
  Runtime rt(4, 4, Runtime::kDefaultKeepAlive);
  auto input = std::make_unique<int>(9);
  // p is a member of the closure, not a local of the body, so a plain return would try to copy it;
  // std::move and mutable let it be moved out.
  auto rx = rt.run_blocking([p = std::move(input)]() mutable { return std::move(p); });
  auto r = rx.recv_for(kLong);
  ASSERT_TRUE(r);
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ(**r, 9);
}

TEST(Runtime, RunBlockingWithVoidResult) {
  Runtime rt(4, 4, Runtime::kDefaultKeepAlive);
  std::atomic<bool> ran{false};
  Receiver<void> rx = rt.run_blocking([&] { ran = true; });
  EXPECT_EQ(rx.recv_for(kLong).status, RecvStatus::value);
  EXPECT_TRUE(ran);
}

TEST(Runtime, RunBlockingClosesTheChannelWhenTheFunctionThrows) {
  Runtime rt(1, 1, Runtime::kDefaultKeepAlive);  // one thread: tasks run in order
  testing::internal::CaptureStderr();
  // The explicit int return type is needed because a body that only throws would be deduced as
  // void.
  auto rx = rt.run_blocking([]() -> int { throw std::runtime_error("no model"); });
  auto rx_void = rt.run_blocking([] { throw std::runtime_error("no reply"); });
  auto last = rt.run_blocking([] {});  // runs after both failures were reported
  RecvResult<int> r = rx.recv_for(kLong);
  RecvResult<void> r_void = rx_void.recv_for(kLong);
  // Waiting for the last task before ending the capture ensures that both failure messages are in
  // it; the checks come after that.
  RecvStatus last_status = last.recv_for(kLong).status;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, RecvStatus::closed);
  EXPECT_EQ(r_void.status, RecvStatus::closed);
  EXPECT_EQ(last_status, RecvStatus::value);
  EXPECT_EQ(err,
            "tolvekos: a task failed: no model\n"
            "tolvekos: a task failed: no reply\n");
}

TEST(Runtime, RunBlockingOnTheProcessWideRuntime) {
  auto rx = Runtime::instance().run_blocking([] { return std::string("ok"); });
  auto r = rx.recv_for(kLong);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ok");
}

TEST(Runtime, RunCaughtAnswersNothingForAThrowAndReportsIt) {
  EXPECT_EQ(run_caught([] { return 7; }), 7);
  testing::internal::CaptureStderr();
  // A throw becomes an empty optional, so the caller gets no exception, and the message goes to
  // stderr in the same form as for pool tasks.
  const std::optional<int> none = run_caught([]() -> int { throw std::runtime_error("no reply"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tolvekos: a task failed: no reply\n");
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace core
