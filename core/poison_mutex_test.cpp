/*
 * Pins down when core::PoisonMutex refuses its data and when it keeps serving it. Each test builds
 * its own mutex, runs holders through lock() or with_lock(), then checks the poison flag, the
 * stored value or both. Most cases turn on one comparison: a guard poisons when more exceptions
 * are in flight at its destruction than at its creation. Standard error is captured around the
 * failures that get reported there.
 */
#include "core/poison_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks.h"

namespace core {
namespace {

using namespace std::chrono_literals;

struct Record {
  int count = 0;
  std::string name;
};

TEST(PoisonMutex, NormalUseDoesNotPoison) {
  PoisonMutex<Record> m;
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    (*guard)->count = 3;
    (**guard).name = "a";
  }
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->count, 3);
    EXPECT_EQ(guard->get()->name, "a");
  }
  Result<int, PoisonError> count = m.with_lock([](Record& r) { return ++r.count; });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
  Result<void, PoisonError> done = m.with_lock([](Record& r) { r.name = "b"; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, ACaughtExceptionInsideTheHolderDoesNotPoison) {
  PoisonMutex<int> m(1);
  {
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    // The exception is raised and handled while the guard lives, so the in-flight count is back to
    // 0, its value at lock time, when the guard is destroyed.
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, AHolderThatThrowsPoisons) {
  PoisonMutex<int> m(1);
  try {
    // The guard sits inside the try block so that unwinding destroys it: it recorded 0 exceptions,
    // its destructor sees 1, and the mutex is poisoned.
    auto guard = m.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  Result<PoisonMutex<int>::Guard, PoisonError> again = m.lock();
  EXPECT_FALSE(again);
  bool ran = false;
  EXPECT_FALSE(m.with_lock([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);

  // The data is still reachable for a reader documented to proceed regardless.
  auto guard = m.lock_ignoring_poison();
  EXPECT_EQ(*guard, 2);
}

TEST(PoisonMutex, ATaskThatThrowsWhileHoldingTheLockPoisonsIt) {
  PoisonMutex<int> m(0);
  {
    Runtime rt(1, 1, Runtime::kDefaultKeepAlive);
    testing::internal::CaptureStderr();
    auto rx = rt.run_blocking([&] {
      auto guard = m.lock();
      if (guard) **guard = 1;
      throw std::runtime_error("model crashed");
    });
    EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::closed);
  }  // the runtime joins its workers: the failure has been reported
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock());
}

TEST(PoisonMutex, WithLockCatchesThrowsAndPoisons) {
  PoisonMutex<std::vector<int>> m;
  testing::internal::CaptureStderr();
  Result<int, PoisonError> r = m.with_lock([](std::vector<int>& v) -> int {
    v.push_back(1);
    throw std::runtime_error("inside");
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(err, "tolvekos: a lock holder failed: inside\n");
  EXPECT_FALSE(m.with_lock([](std::vector<int>& v) { return v.size(); }));
}

TEST(PoisonMutex, LockingDuringUnwindingThatBeganEarlierDoesNotPoison) {
  PoisonMutex<int> m(0);
  struct LocksWhenDestroyed {
    PoisonMutex<int>& m;
    ~LocksWhenDestroyed() {
      auto guard = m.lock();
      if (guard) ++**guard;
    }
  };
  try {
    // The destructor locks while the exception is already in flight, so its guard records 1 and
    // sees 1 again on release. Since 1 is not above 1, the mutex stays usable.
    LocksWhenDestroyed cleanup{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  auto guard = m.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 1);
}

TEST(PoisonMutex, AMovedGuardKeepsTheLockAndUnlocksOnce) {
  PoisonMutex<int> m(5);
  auto locked = m.lock();
  ASSERT_TRUE(locked);
  {
    // The move leaves the old guard with a null owner, so its later destructor does nothing;
    // unlocking a std::mutex that is not held would be undefined behaviour.
    PoisonMutex<int>::Guard moved = std::move(*locked);
    *moved = 6;
  }  // unlocked here; the moved-from guard in `locked` no longer owns the lock
  auto again = m.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 6);
}

TEST(PoisonMutex, ExcludesConcurrentHolders) {
  PoisonMutex<long> m(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Even rounds use with_lock and odd rounds a guard, so both paths contend for one counter; a
      // lost update would leave the sum below 4 * 5000 = 20000.
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
          (void)m.with_lock([](long& v) { ++v; });
        } else if (auto guard = m.lock()) {
          ++**guard;
        }
      }
    });
  for (auto& t : threads) t.join();
  auto total = m.with_lock([](long& v) { return v; });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
}  // namespace core
