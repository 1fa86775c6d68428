/*
 * Tests the trust state with fake permissions, driving it through the real grant and stop. Epochs
 * are compared with the one read at the start of a test and not with fixed numbers, because the
 * epoch is process-wide and only grows. The event test needs an application handle, which is why
 * it sets one halfway and compares the events before and after.
 */
#include "computer_use/state.h"
#include "computer_use/stop.h"

#include <gtest/gtest.h>

#include "computer_use/input.h"

#include "platform/testing/fake_desktop.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"

namespace computer_use {
namespace {

class ComputerUseState : public testsupport::IsolatedTest {
 protected:
  // Only the permissions are faked; set_services fills in the other members.
  void SetUp() override { set_services({.permissions = permissions}); }
  std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
};

TEST_F(ComputerUseState, GateChecksTrustThenAccessibilityThenCapture) {
  struct Case {
    bool trust, accessibility, capture;
    std::string error;  // empty: passes
  } cases[] = {
      {false, false, false, kNotTrusted},
      {true, false, false, kNeedAccessibility},
      {true, false, true, kNeedAccessibility},
      {true, true, false, kNeedScreenRecording},
      {true, true, true, ""},
  };
  for (const auto& c : cases) {
    // Takes back the trust of the case before and moves the epoch, so each case starts untrusted
    // and is granted for the current epoch.
    stop_now();
    if (c.trust) {
      ASSERT_TRUE(mac::grant_trust(epoch()));
    }
    permissions->accessibility = c.accessibility;
    permissions->capture = c.capture;
    auto result = gate(epoch());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(ComputerUseState, WorkFromBeforeAStopStaysOutdatedAfterANewGrant) {
  const auto started = epoch();
  ASSERT_TRUE(mac::grant_trust(started));
  EXPECT_TRUE(check_epoch(started));
  stop_now();
  EXPECT_FALSE(trusted());
  // One stop moves the epoch by exactly one, which the new grant below does not undo: started
  // stays one behind.
  EXPECT_EQ(epoch(), started + 1);
  ASSERT_TRUE(mac::grant_trust(epoch()));
  EXPECT_EQ(check_epoch(started).error(), kNotTrusted);
  EXPECT_EQ(gate(started).error(), kNotTrusted);
  EXPECT_TRUE(check_epoch(epoch()));
}

TEST_F(ComputerUseState, AGrantForAnOutdatedEpochIsRefused) {
  const auto requested = epoch();
  stop_now();
  auto granted = mac::grant_trust(requested);
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error(), kCancelledByStop);
  EXPECT_FALSE(trusted());
}

TEST_F(ComputerUseState, StopSendsTheStateEventOnceTheHandleIsSet) {
  shelltest::TestApp app;
  app.view("main");
  stop_now();  // no handle yet: nothing is sent
  EXPECT_TRUE(app.rec->events_named(kStateEvent).empty());

  set_app_handle(app.handle());
  ASSERT_TRUE(mac::grant_trust(epoch()));
  state_event();
  stop_now();
  auto events = app.rec->events_named(kStateEvent);
  // One event comes from the direct call and one from the stop; the grant itself sends none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(core::dump_compact(events[0].payload), R"({"controlling":true,"trusted":true})");
  EXPECT_EQ(core::dump_compact(events[1].payload), R"({"controlling":false,"trusted":false})");
}

TEST_F(ComputerUseState, HandleAndStopFlagAreSetOnce) {
  EXPECT_FALSE(app_handle());
  EXPECT_FALSE(global_stop_available());
  shelltest::TestApp first;
  shelltest::TestApp second;
  set_app_handle(first.handle());
  set_app_handle(second.handle());
  // The contexts' addresses tell the two applications apart: the second call must have left the
  // first handle in place.
  EXPECT_EQ(&app_handle()->context(), &first.handle().context());
  set_global_stop_available(true);
  EXPECT_TRUE(global_stop_available());
}

}  // namespace
}  // namespace computer_use
