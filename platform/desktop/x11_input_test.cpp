// XTEST input into the GTK 3 test program on a private Xvfb; the program logs what it receives.

#include "platform/desktop/x11_input.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "core/text.h"
#include "platform/desktop/app_launcher.h"
#include "platform/desktop/atspi.h"
#include "platform/desktop/x11_desktop.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"

namespace {

using platform::InputError;
using platform::KeyEvent;
using platform::MouseButton;
using platform::MouseEvent;
using platform::ScrollEvent;

// The server's key mapping and which keys are down, read on a connection of the test's own.
struct Keyboard {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ~Keyboard() { xcb_disconnect(c); }
  std::vector<std::uint32_t> mapping() {
    const auto* setup = xcb_get_setup(c);
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    std::vector<std::uint32_t> out(xcb_get_keyboard_mapping_keysyms(reply),
                                   xcb_get_keyboard_mapping_keysyms(reply) + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return out;
  }
  // How many mapping notices reached this connection since the last look; every client
  // gets one for each change of the key mapping.
  int mapping_notices() {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    int n = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      n += (e->response_type & 0x7f) == XCB_MAPPING_NOTIFY;
      std::free(e);
    }
    return n;
  }
  bool any_key_down() {
    auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    bool down = false;
    for (auto byte : reply->keys) down = down || byte != 0;
    std::free(reply);
    return down;
  }
};

class X11InputTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override { ASSERT_EQ(session.error(), ""); }
  testsupport::DesktopSession session;
};

// The window at 0,0 is 400x300: the entry "Search" has the focus; the pad fills the bottom.
TEST_F(X11InputTest, KeysTextClicksScrollsAndDragsArrive) {
  auto probe = session.start_probe({"--geometry", "0,0,400,300"});
  ASSERT_TRUE(probe) << session.error();
  platform::desktop::X11Input input;
  Keyboard keyboard;
  ASSERT_FALSE(xcb_connection_has_error(keyboard.c));
  const auto mapping = keyboard.mapping();

  // Super+Shift+K as computer use sends it (Command is Super).
  for (auto e : {KeyEvent{.code = 55, .down = true}, KeyEvent{.code = 56, .down = true}, KeyEvent{.code = 40, .down = true},
                 KeyEvent{.code = 40, .down = false}, KeyEvent{.code = 56, .down = false},
                 KeyEvent{.code = 55, .down = false}})
    ASSERT_TRUE(input.post(e));
  auto chord = probe->wait_for("keyval=0x4b ");
  ASSERT_TRUE(chord);
  const auto state = std::stoul(chord->substr(chord->find("state=0x") + 8), nullptr, 16);
  EXPECT_TRUE(state & 0x1) << *chord;         // shift
  EXPECT_TRUE(state & 0x4000040) << *chord;   // super (Mod4)

  // Text with characters (after the K the chord typed) the keyboard has no key for, each as one down/up pair.
  for (std::string ch : {"h", "é", "L", "😀"}) {
    ASSERT_TRUE(input.post(KeyEvent{.code = 0, .down = true, .text = ch}));
    ASSERT_TRUE(input.post(KeyEvent{.code = 0, .down = false, .text = ch}));
  }
  EXPECT_TRUE(probe->wait_for("text Search=KhéL😀")) << testing::PrintToString(probe->lines());
  input.restore();
  EXPECT_EQ(input.check(KeyEvent{.code = 10, .down = true}).error(), InputError::cannot_make);

  // A double click, both wheels and a drag on the pad.
  for (auto type : {1, 2, 1, 2}) ASSERT_TRUE(input.post(MouseEvent{.type = type, .at = {200, 250}}));
  EXPECT_TRUE(probe->wait_for("press button=1 count=2 x=200 y=250"));
  ASSERT_TRUE(input.post(ScrollEvent{.vertical = -80, .horizontal = 3, .at = platform::Point{210, 260}}));
  EXPECT_TRUE(probe->wait_for("scroll dx=0 dy=1"));
  EXPECT_TRUE(probe->wait_for("scroll dx=-1 dy=0"));
  ASSERT_TRUE(input.post(MouseEvent{.type = 3, .button = MouseButton::right, .at = {100, 240}}));
  ASSERT_TRUE(input.post(MouseEvent{.type = 7, .button = MouseButton::right, .at = {150, 250}}));
  ASSERT_TRUE(input.post(MouseEvent{.type = 4, .button = MouseButton::right, .at = {300, 270}}));
  EXPECT_TRUE(probe->wait_for("release button=3 x=300 y=270"));

  int wheel_down = 0;
  for (const auto& line : probe->lines()) wheel_down += line == "scroll dx=0 dy=1";
  EXPECT_EQ(wheel_down, 2);  // 80 pixels: two clicks
  EXPECT_FALSE(keyboard.any_key_down());
  EXPECT_EQ(keyboard.mapping(), mapping);
}

// Characters the keyboard has, on any level, are typed on their own keys with that level's
// modifiers: no client sees the mapping change. More characters than there are spare keys
// arrive whole too; both read back through AT-SPI.
TEST_F(X11InputTest, TextArrivesAsTypedAndKeysOnTheKeyboardKeepTheMapping) {
  auto probe = session.start_probe({"--geometry", "0,0,400,300"});
  ASSERT_TRUE(probe) << session.error();
  platform::desktop::X11Input input;
  Keyboard keyboard;
  ASSERT_FALSE(xcb_connection_has_error(keyboard.c));
  auto x11 = platform::desktop::x11_desktop();
  auto ax = platform::desktop::atspi_accessibility(x11);
  platform::AxRef entry;
  ASSERT_TRUE(testsupport::wait_until([&] {
    const auto focused = ax->system_wide()->attribute("AXFocusedUIElement");
    return std::holds_alternative<platform::AxRef>(focused) && (entry = std::get<platform::AxRef>(focused)) != nullptr;
  }));
  auto value = [&] {
    auto v = entry->attribute("AXValue");
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
  };
  auto type = [&](std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
      const std::string ch(core::cut_scalars(rest, 1));
      rest.remove_prefix(ch.size());
      ASSERT_TRUE(input.post(KeyEvent{.code = 0, .down = true, .text = ch}));
      ASSERT_TRUE(input.post(KeyEvent{.code = 0, .down = false, .text = ch}));
    }
  };
  // The first synthetic event switches the core keyboard to the XTEST device, which every
  // client is told as a mapping change of its own.
  ASSERT_TRUE(input.post(KeyEvent{.code = 56, .down = true}));
  ASSERT_TRUE(input.post(KeyEvent{.code = 56, .down = false}));
  keyboard.mapping_notices();

  // "¦" is the fourth level (AltGr and Shift) of the key beside left Shift.
  const std::string ascii = "Hello, World! 1+1=2? a:b @home ~|\"{}_\xc2\xa6";
  type(ascii);
  std::string got;
  EXPECT_TRUE(testsupport::wait_until([&] { return (got = value()) == ascii; })) << got;
  EXPECT_EQ(keyboard.mapping_notices(), 0);
  EXPECT_FALSE(keyboard.any_key_down());

  // A key left down is released where it was pressed, with its level's Shift.
  ASSERT_TRUE(input.post(KeyEvent{.code = 0, .down = true, .text = "Q"}));
  EXPECT_TRUE(keyboard.any_key_down());
  input.restore();
  EXPECT_FALSE(keyboard.any_key_down());

  const std::string letters = "àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþÿαβγδεζηθικλμνξοπρστυφχψωąćęłś";
  type(letters);
  input.restore();
  EXPECT_TRUE(testsupport::wait_until([&] { return (got = value()) == ascii + "Q" + letters; })) << got;
  EXPECT_GT(keyboard.mapping_notices(), 0);
  EXPECT_FALSE(keyboard.any_key_down());
}

TEST_F(X11InputTest, ActivationRaisesAndFocusesWithoutAWindowManager) {
  auto first = session.start_probe({"--geometry", "0,0,200,200", "--name", "first"});
  auto second = session.start_probe({"--geometry", "50,50,200,200", "--name", "second"});
  ASSERT_TRUE(first && second) << session.error();
  auto x11 = platform::desktop::x11_desktop();
  auto launcher = platform::desktop::desktop_app_launcher(x11);
  ASSERT_TRUE(testsupport::wait_until([&] { return x11->running().size() == 2; }));
  ASSERT_TRUE(launcher->activate(first->pid()));
  EXPECT_TRUE(testsupport::wait_until([&] { return x11->frontmost() && x11->frontmost()->pid == first->pid(); }));
  EXPECT_EQ(x11->owner_at({100, 100}), first->pid());
  EXPECT_FALSE(launcher->activate(999999));
  EXPECT_FALSE(launcher->find_by_id("no-such-entry"));
  EXPECT_FALSE(launcher->find_by_id("../etc/passwd"));
}

TEST(X11InputWithoutDisplay, AnswersNoSource) {
  testsupport::IsolatedEnv env;
  platform::desktop::X11Input input;
  EXPECT_EQ(input.post(KeyEvent{}).error(), InputError::no_source);
}

}  // namespace
