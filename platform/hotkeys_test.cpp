/*
 * Fires chords at a fake shortcut service to check that only the registered one reaches its
 * handler, then checks that the default services report themselves unavailable.
 */
#include "platform/hotkeys.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/notifications.h"
#include "platform/testing/fakes.h"

namespace platform {
namespace {

TEST(HotKeys, AShortcutIsItsExactModifierSetAndKey) {
  FakeHotKeys keys;
  std::vector<KeyState> seen;
  ASSERT_TRUE(keys.register_shortcut(Shortcut::global_stop(), [&](const Shortcut& s, KeyState k) {
    EXPECT_EQ(s, Shortcut::global_stop());
    seen.push_back(k);
  }));
  const Shortcut with_shift{Modifiers::command | Modifiers::shift, Key::escape};
  const Shortcut bare{Modifiers::none, Key::escape};
  // One chord has a modifier too many and the other lacks Command, so neither may match the
  // registered Command+Escape.
  EXPECT_FALSE(keys.fire(with_shift, KeyState::pressed));
  EXPECT_FALSE(keys.fire(bare, KeyState::pressed));
  EXPECT_TRUE(keys.fire(Shortcut::global_stop(), KeyState::pressed));
  EXPECT_TRUE(keys.fire(Shortcut::global_stop(), KeyState::released));
  // Also shows that the two refused chords never ran the handler: either would have added an
  // entry.
  EXPECT_EQ(seen, (std::vector<KeyState>{KeyState::pressed, KeyState::released}));
  EXPECT_EQ(to_string(with_shift), "Command+Shift+Escape");

  // The chord that was delivered above must find no handler once it is unregistered.
  ASSERT_TRUE(keys.unregister(Shortcut::global_stop()));
  EXPECT_FALSE(keys.fire(Shortcut::global_stop(), KeyState::pressed));
}

// Services this desktop does not offer yet answer as unavailable, never as a fake success.
TEST(StandIns, AnswerAsUnavailableServices) {
  auto hotkeys = default_hotkeys()->register_shortcut(Shortcut::global_stop(), [](const Shortcut&, KeyState) {});
  ASSERT_FALSE(hotkeys);
  // The text is spelled out instead of using kHotKeysUnavailable, so a changed wording fails here.
  EXPECT_EQ(hotkeys.error(), "global shortcuts are unavailable on this display");

  auto notifier = default_notifier();
  EXPECT_EQ(notifier->permission_state(), NotificationPermission::denied);
  EXPECT_EQ(notifier->request_permission(), NotificationPermission::denied);
  auto shown = notifier->notify("title", "body");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "notifications are unavailable");
}

}  // namespace
}  // namespace platform
