// The control queue, threaded and manual: order, delays, sync, timers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helpers/mirelo/control_queue.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;

TEST(ControlQueueTest, ThreadedRunsJobsInOrderAndSyncWaits) {
  auto queue = ControlQueue::threaded();
  EXPECT_EQ(queue->label(), "vuzevezor-aruz-control");
  std::vector<int> order;  // touched on the queue only, read after a sync
  queue->after(30ms, [&] { order.push_back(99); });
  for (int i = 0; i < 100; ++i) queue->async([&order, i] { order.push_back(i); });
  queue->async([] { throw std::runtime_error("a failing job"); });  // reported; the queue goes on
  bool onQueue = false;
  bool nested = true;
  ASSERT_TRUE(queue->sync([&] {
    onQueue = queue->onQueue();
    nested = queue->sync([] {});  // never from itself
  }));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(nested);
  EXPECT_FALSE(queue->onQueue());
  ASSERT_GE(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

  std::this_thread::sleep_for(60ms);
  std::vector<int> all;
  ASSERT_TRUE(queue->sync([&] { all = order; }));
  EXPECT_EQ(all.back(), 99);

  queue->shutdown();
  EXPECT_FALSE(queue->sync([] {}));  // dropped unrun
}

TEST(ControlQueueTest, ManualQueueRunsOnlyWhenTold) {
  auto clock = std::make_shared<core::ManualClock>(core::TimePoint{});
  auto queue = ControlQueue::manual(clock);
  std::vector<std::string> ran;
  queue->async([&] { ran.push_back("a"); });
  queue->after(100ms, [&] { ran.push_back("late"); });
  queue->after(50ms, [&] {
    ran.push_back("b");
    queue->after(10ms, [&] { ran.push_back("c"); });  // due before "late"
  });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(queue->runReady(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  EXPECT_EQ(queue->advance(99ms), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(clock->now(), core::TimePoint(99ms));
  EXPECT_EQ(queue->advance(1ms), 1u);
  EXPECT_EQ(ran.back(), "late");

  bool synced = false;
  EXPECT_TRUE(queue->sync([&] { synced = queue->onQueue(); }));
  EXPECT_TRUE(synced);
}

TEST(ControlQueueTest, TimersDropMissedFiringsAndStopWithTheirHandle) {
  auto clock = std::make_shared<core::ManualClock>(core::TimePoint{});
  auto queue = ControlQueue::manual(clock);
  std::vector<core::TimePoint> fired;
  Timer timer = queue->repeating(2s, 2s, [&] { fired.push_back(clock->now()); });
  queue->advance(1'999ms);
  EXPECT_TRUE(fired.empty());
  queue->advance(4'001ms);  // to 6 s: firings at 2, 4 and 6
  EXPECT_EQ(fired, (std::vector<core::TimePoint>{core::TimePoint(2s), core::TimePoint(4s), core::TimePoint(6s)}));

  // The queue was busy for 9 s: one late firing, then the next boundary.
  fired.clear();
  clock->advance(9s);  // 15 s
  queue->runReady();
  EXPECT_EQ(fired, (std::vector<core::TimePoint>{core::TimePoint(15s)}));
  queue->advance(1s);  // 16 s
  EXPECT_EQ(fired.back(), core::TimePoint(16s));

  fired.clear();
  timer = Timer();  // dropping the handle stops it
  queue->advance(10s);
  EXPECT_TRUE(fired.empty());
}

}  // namespace
}  // namespace mirelo
