#include "platform/desktop/x11_input.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::desktop {
namespace {

using Keysym = std::uint32_t;

constexpr std::size_t kSpareKeys = 16;
constexpr std::chrono::milliseconds kRestoreSettle{30};

struct CodeSym {
  std::uint16_t code;
  Keysym sym;
};

// The keys computer use names by virtual key code, as X keysyms. Command is Super.
constexpr CodeSym kKeysyms[] = {
    {0, 'a'},       {1, 's'},       {2, 'd'},       {3, 'f'},       {4, 'h'},       {5, 'g'},       {6, 'z'},
    {7, 'x'},       {8, 'c'},       {9, 'v'},       {11, 'b'},      {12, 'q'},      {13, 'w'},      {14, 'e'},
    {15, 'r'},      {16, 'y'},      {17, 't'},      {18, '1'},      {19, '2'},      {20, '3'},      {21, '4'},
    {22, '6'},      {23, '5'},      {24, '='},      {25, '9'},      {26, '7'},      {27, '-'},      {28, '8'},
    {29, '0'},      {30, ']'},      {31, 'o'},      {32, 'u'},      {33, '['},      {34, 'i'},      {35, 'p'},
    {36, 0xff0d},   {37, 'l'},      {38, 'j'},      {39, '\''},     {40, 'k'},      {41, ';'},      {42, '\\'},
    {43, ','},      {44, '/'},      {45, 'n'},      {46, 'm'},      {47, '.'},      {48, 0xff09},   {49, ' '},
    {50, '`'},      {51, 0xff08},   {53, 0xff1b},   {54, 0xffec},   {55, 0xffeb},   {56, 0xffe1},   {57, 0xffe5},
    {58, 0xffe9},   {59, 0xffe3},   {60, 0xffe2},   {61, 0xffea},   {62, 0xffe4},   {96, 0xffc2},   {97, 0xffc3},
    {98, 0xffc4},   {99, 0xffc0},   {100, 0xffc5},  {101, 0xffc6},  {103, 0xffc8},  {109, 0xffc7},  {111, 0xffc9},
    {115, 0xff50},  {116, 0xff55},  {117, 0xffff},  {118, 0xffc1},  {119, 0xff57},  {120, 0xffbf},  {121, 0xff56},
    {122, 0xffbe},  {123, 0xff51},  {124, 0xff53},  {125, 0xff54},  {126, 0xff52},
};

std::optional<Keysym> keysym_of_code(std::uint16_t code) {
  for (const auto& k : kKeysyms)
    if (k.code == code) return k.sym;
  return std::nullopt;
}

// The one code point of a UTF-8 character.
std::optional<char32_t> code_point(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  int len = b[0] < 0x80 ? 1 : (b[0] >> 5) == 0x6 ? 2 : (b[0] >> 4) == 0xe ? 3 : (b[0] >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || static_cast<std::size_t>(len) != text.size()) return std::nullopt;
  char32_t cp = len == 1 ? b[0] : b[0] & (0x7f >> len);
  for (int i = 1; i < len; ++i) {
    if ((b[i] & 0xc0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b[i] & 0x3f);
  }
  return cp;
}

std::optional<Keysym> keysym_of_text(const std::string& text) {
  auto cp = code_point(text);
  if (!cp) return std::nullopt;
  switch (*cp) {
    case '\n':
    case '\r': return 0xff0d;
    case '\t': return 0xff09;
    case '\b': return 0xff08;
    default: break;
  }
  if (*cp < 0x20 || (*cp >= 0x7f && *cp < 0xa0) || *cp > 0x10ffff) return std::nullopt;
  if (*cp <= 0xff) return static_cast<Keysym>(*cp);
  return 0x01000000 + static_cast<Keysym>(*cp);
}

std::int16_t coordinate(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int16_t>(std::clamp<long long>(std::llround(v), -32768, 32767));
}

}  // namespace

struct X11Input::State {
  std::mutex mutex;
  std::string display;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint8_t min_code = 0, max_code = 0, per_code = 0;
  std::vector<Keysym> map;  // per_code entries for each keycode from min_code
  // Keycodes without symbols, bound in turn to characters no key carries; a binding stays until
  // restore(), so a client that reads the mapping late still finds each character it was sent.
  std::vector<std::uint8_t> spares;
  std::vector<Keysym> bound;  // per spare; 0 when free
  std::size_t next = 0;

  ~State() { close(); }

  void close() {
    if (c) xcb_disconnect(c);
    c = nullptr;
    spares.clear();
    bound.clear();
    next = 0;
  }

  bool open() {
    if (c && !xcb_connection_has_error(c)) return true;
    close();
    std::string name = display;
    if (name.empty()) {
      const char* env = std::getenv("DISPLAY");
      if (!env || !*env) return false;
      name = env;
    }
    int screen_number = 0;
    c = xcb_connect(name.c_str(), &screen_number);
    if (xcb_connection_has_error(c)) return close(), false;
    const auto* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) return close(), false;
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return close(), false;
    root = it.data->root;
    min_code = setup->min_keycode;
    max_code = setup->max_keycode;
    if (!load_map()) return close(), false;
    for (int code = max_code; code >= min_code && spares.size() < kSpareKeys; --code)
      if (std::all_of(map.begin() + (code - min_code) * per_code, map.begin() + (code - min_code + 1) * per_code,
                      [](Keysym s) { return s == 0; }))
        spares.push_back(static_cast<std::uint8_t>(code));
    bound.assign(spares.size(), 0);
    return true;
  }

  bool load_map() {
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, min_code, static_cast<std::uint8_t>(max_code - min_code + 1)), nullptr);
    if (!reply) return false;
    per_code = reply->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
    map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return per_code > 0;
  }

  // The keycode whose unshifted symbol is `sym`.
  std::optional<std::uint8_t> keycode_of(Keysym sym) const {
    for (std::size_t i = 0; i * per_code < map.size(); ++i)
      if (map[i * per_code] == sym) return static_cast<std::uint8_t>(min_code + i);
    return std::nullopt;
  }

  // The keycode to press for `sym`, binding a spare one when needed.
  std::optional<std::uint8_t> press_code(Keysym sym) {
    if (auto code = keycode_of(sym)) return code;
    if (spares.empty()) return std::nullopt;
    for (std::size_t i = 0; i < spares.size(); ++i)
      if (bound[i] == sym) return spares[i];
    const std::size_t i = next++ % spares.size();
    std::vector<Keysym> syms(per_code, sym);
    xcb_change_keyboard_mapping(c, 1, spares[i], per_code, syms.data());
    bound[i] = sym;
    return spares[i];
  }

  void sync() {
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(reply);
  }

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
  }
};

X11Input::X11Input(std::string display) : state_(std::make_unique<State>()) { state_->display = std::move(display); }
X11Input::~X11Input() = default;

core::Result<void, InputError> X11Input::check(const InputEvent& event) {
  std::lock_guard lock(state_->mutex);
  if (!state_->open()) return std::unexpected(InputError::no_source);
  if (auto* key = std::get_if<KeyEvent>(&event)) {
    auto sym = key->text ? keysym_of_text(*key->text) : keysym_of_code(key->code);
    if (!sym || (!state_->keycode_of(*sym) && state_->spares.empty())) return std::unexpected(InputError::cannot_make);
  } else if (auto* mouse = std::get_if<MouseEvent>(&event)) {
    if (mouse->type < 1 || mouse->type > 7) return std::unexpected(InputError::cannot_make);
  }
  return {};
}

core::Result<void, InputError> X11Input::post(const InputEvent& event) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.open()) return std::unexpected(InputError::no_source);
  if (auto* key = std::get_if<KeyEvent>(&event)) {
    auto sym = key->text ? keysym_of_text(*key->text) : keysym_of_code(key->code);
    auto code = sym ? s.press_code(*sym) : std::nullopt;
    if (!code) return std::unexpected(InputError::cannot_make);
    s.fake(key->down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code);
  } else if (auto* mouse = std::get_if<MouseEvent>(&event)) {
    const std::uint8_t button = mouse->button == MouseButton::right ? 3 : 1;
    s.fake(XCB_MOTION_NOTIFY, 0, coordinate(mouse->at.x), coordinate(mouse->at.y));
    if (mouse->type == 1 || mouse->type == 3) s.fake(XCB_BUTTON_PRESS, button);
    if (mouse->type == 2 || mouse->type == 4) s.fake(XCB_BUTTON_RELEASE, button);
  } else {
    const auto& scroll = std::get<ScrollEvent>(event);
    if (scroll.at) s.fake(XCB_MOTION_NOTIFY, 0, coordinate(scroll.at->x), coordinate(scroll.at->y));
    auto wheel = [&](std::int32_t delta, std::uint8_t positive, std::uint8_t negative) {
      if (delta == 0) return;
      const long long clicks =
          std::clamp<long long>(std::llabs(static_cast<long long>(delta)) / kPixelsPerWheelClick, 1, kMaxWheelClicks);
      for (long long i = 0; i < clicks; ++i) {
        s.fake(XCB_BUTTON_PRESS, delta > 0 ? positive : negative);
        s.fake(XCB_BUTTON_RELEASE, delta > 0 ? positive : negative);
      }
    };
    wheel(scroll.vertical, 4, 5);
    wheel(scroll.horizontal, 6, 7);
  }
  // The server has handled the events before the next step looks at their effect.
  s.sync();
  if (xcb_connection_has_error(s.c)) return std::unexpected(InputError::no_source);
  return {};
}

void X11Input::restore() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.c || xcb_connection_has_error(s.c) || std::ranges::all_of(s.bound, [](Keysym k) { return k == 0; })) return;
  // Clients look the mapping up when they handle the key, not when it was sent: give the last
  // characters time to be read before their keys go away.
  std::this_thread::sleep_for(kRestoreSettle);
  std::vector<Keysym> none(s.per_code, 0);
  for (std::size_t i = 0; i < s.spares.size(); ++i)
    if (s.bound[i] != 0) xcb_change_keyboard_mapping(s.c, 1, s.spares[i], s.per_code, none.data());
  std::ranges::fill(s.bound, 0);
  s.next = 0;
  s.sync();
}

std::shared_ptr<X11Input> x11_input(std::string display) { return std::make_shared<X11Input>(std::move(display)); }

}  // namespace platform::desktop
