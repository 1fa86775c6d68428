/*
 * Checks that room claims and one-to-one leases shut each other out, first step by step on one
 * thread and then with four leasing threads racing one claiming thread. The claim and the
 * conversation flag outlive a test, so the fixture resets them; leases end with their scope.
 */
#include "voice/microphone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace voice {
namespace {

class MicrophoneTest : public ::testing::Test {
 protected:
  // The poison is ignored because one test leaves the conversation mutex poisoned on purpose.
  void TearDown() override {
    CLAIMED.store(false);
    *conversation_active().lock_ignoring_poison() = false;
  }
};

TEST_F(MicrophoneTest, ClaimsAndLeasesRefuseEachOther) {
  {
    auto lease = one_to_one_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 1u);
    EXPECT_EQ(with_microphone_lock().error(), kOneToOneBusy) << "a reply being played";
    // The moved-from lease is still destroyed at the end of the scope, but it no longer counts, so
    // the count goes from 1 to 0 and not below.
    auto moved = std::move(*lease);
    EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 1u) << "moving keeps one lease";
  }
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u) << "released exactly once";

  ASSERT_TRUE(with_microphone_lock());
  EXPECT_TRUE(CLAIMED.load());
  EXPECT_EQ(with_microphone_lock().error(), kRoomAlreadyOwns);
  EXPECT_TRUE(CLAIMED.load()) << "the first room keeps its claim";
  auto refused = one_to_one_lease();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRoomHoldsMicrophone);
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u);

  CLAIMED.store(false);  // the room ended, whatever its helper answered
  EXPECT_TRUE(one_to_one_lease());
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u);
}

TEST_F(MicrophoneTest, ALeaseCheckComesBeforeTheOwnedCheck) {
  ASSERT_TRUE(with_microphone_lock());
  CLAIMED.store(false);
  auto lease = one_to_one_lease();
  CLAIMED.store(true);  // a stale claim with a lease alive: the lease sentence answers
  EXPECT_EQ(with_microphone_lock().error(), kOneToOneBusy);
}

TEST_F(MicrophoneTest, ConversationModeRefusesTheClaimEvenWhenItsMutexIsPoisoned) {
  *conversation_active().lock().value() = true;
  // No lease exists, so the refusal comes from the conversation flag.
  EXPECT_EQ(with_microphone_lock().error(), kOneToOneBusy);
  (void)conversation_active().with_lock([](bool&) -> int { throw std::runtime_error("a failed holder"); });
  ASSERT_TRUE(conversation_active().is_poisoned());
  EXPECT_EQ(with_microphone_lock().error(), kOneToOneBusy);
  *conversation_active().lock_ignoring_poison() = false;
  // The claim follows the value of the flag, not the state of its mutex, which is still poisoned
  // here.
  EXPECT_TRUE(with_microphone_lock());
}

TEST_F(MicrophoneTest, NeverClaimedWhileALeaseLives) {
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0}, leases_taken{0}, claims{0};
  std::vector<std::thread> leasers;
  for (int t = 0; t < 4; ++t) {
    leasers.emplace_back([&] {
      while (!stop.load()) {
        auto lease = one_to_one_lease();
        if (!lease) continue;
        ++leases_taken;
        // Looks for a claim both before and after giving up the processor, to catch one that
        // succeeds while this lease is alive.
        if (CLAIMED.load()) ++violations;
        std::this_thread::yield();
        if (CLAIMED.load()) ++violations;
      }
    });
  }
  std::thread claimer([&] {
    // Runs until both sides have had turns: on a loaded machine the leasers may start late.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((claims.load() < 200 || leases_taken.load() == 0) && std::chrono::steady_clock::now() < deadline) {
      if (!with_microphone_lock()) continue;
      ++claims;
      // A won claim must see no leases, and none can begin until the store below clears it.
      if (ONE_TO_ONE_LEASES.load() != 0) ++violations;
      CLAIMED.store(false);
    }
  });
  claimer.join();
  // The leasers loop until this is set, so it has to come before their joins.
  stop.store(true);
  for (auto& t : leasers) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(leases_taken.load(), 0);
  EXPECT_GT(claims.load(), 0) << "no claim ever won: the race was never run";
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u);
}

}  // namespace
}  // namespace voice
