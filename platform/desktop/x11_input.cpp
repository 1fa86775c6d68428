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

#include "core/text.h"

namespace platform::desktop {
namespace {

using Keysym = std::uint32_t;

constexpr Keysym kLevel3Shift = 0xfe03;  // ISO_Level3_Shift (AltGr)
// How long a client may take to read a key after it was sent, before that key's binding may
// change under it (it reads the mapping as it handles the key, not as the key was sent).
constexpr std::chrono::milliseconds kSettle{200};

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

std::optional<Keysym> keysym_of_text(const std::string& text) {
  auto cp = core::single_scalar(text);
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
  using Clock = std::chrono::steady_clock;

  // A key this object pressed and has not released: the key, and the level's modifier keys
  // pressed with it (the ones not already down), in the order they went down.
  struct Held {
    Keysym sym = 0;
    std::uint8_t code = 0;
    std::vector<std::uint8_t> modifiers{};
  };
  // Where a symbol sits: its key and the modifier keys that select its level.
  struct Place {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> modifiers;
  };
  struct Spare {
    std::uint8_t code = 0;
    Keysym bound = 0;            // 0 when free
    Clock::time_point released{};  // of its last press
  };

  std::mutex mutex;
  std::string display;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::uint8_t min_code = 0, max_code = 0, per_code = 0;
  std::vector<Keysym> map;  // per_code entries for each keycode from min_code, as the server had it
  std::uint8_t shift_key = 0, level3_key = 0;  // 0: none mapped
  // Keycodes without symbols, bound to characters the map lacks. A binding stays until
  // restore(); one is only rebound once its last press has settled.
  std::vector<Spare> spares;
  std::vector<Held> held;
  Clock::time_point last_release;

  ~State() { close(); }

  void close() {
    if (c) xcb_disconnect(c);
    c = nullptr;
    spares.clear();
    held.clear();
    shift_key = level3_key = 0;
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
    load_modifier_keys();
    for (int code = max_code; code >= min_code; --code)
      if (std::all_of(map.begin() + (code - min_code) * per_code, map.begin() + (code - min_code + 1) * per_code,
                      [](Keysym s) { return s == 0; }))
        spares.push_back({.code = static_cast<std::uint8_t>(code)});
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

  Keysym sym_at(std::uint8_t code, std::size_t column) const {
    const std::size_t at = static_cast<std::size_t>(code - min_code) * per_code + column;
    return column < per_code && at < map.size() ? map[at] : 0;
  }

  // The keys that give the Shift level and the third (AltGr) level: a key of the Shift
  // modifier, and a key carrying ISO_Level3_Shift that is bound to some modifier.
  void load_modifier_keys() {
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (!reply) return;
    const std::uint8_t* keys = xcb_get_modifier_mapping_keycodes(reply);
    const int per = reply->keycodes_per_modifier;
    for (int i = 0; i < per && !shift_key; ++i) shift_key = keys[i];  // row 0 is Shift
    for (int i = 0; i < 8 * per && !level3_key; ++i)
      if (keys[i] && sym_at(keys[i], 0) == kLevel3Shift) level3_key = keys[i];
    std::free(reply);
  }

  // Where the map has `sym`: unshifted, with Shift, on the third level, or on the third level
  // with Shift, the first found in that order; only levels whose modifier keys exist.
  std::optional<Place> place_of(Keysym sym) const {
    struct Level {
      std::size_t column;
      std::vector<std::uint8_t> modifiers;
    };
    std::vector<Level> levels{{0, {}}};
    if (shift_key) levels.push_back({1, {shift_key}});
    if (level3_key) levels.push_back({4, {level3_key}});
    if (level3_key && shift_key) levels.push_back({5, {level3_key, shift_key}});
    for (const auto& level : levels)
      for (int code = min_code; code <= max_code; ++code)
        if (sym_at(static_cast<std::uint8_t>(code), level.column) == sym)
          return Place{static_cast<std::uint8_t>(code), level.modifiers};
    return std::nullopt;
  }

  bool is_held(std::uint8_t code) const {
    return std::ranges::any_of(held, [&](const Held& h) {
      return h.code == code || std::ranges::find(h.modifiers, code) != h.modifiers.end();
    });
  }

  // A spare keycode for a character the map lacks: the one already bound to it, a free one,
  // or the one released longest ago once its last press has settled. Never one held down.
  std::optional<std::uint8_t> spare_for(Keysym sym) {
    for (const auto& spare : spares)
      if (spare.bound == sym) return spare.code;
    Spare* pick = nullptr;
    for (auto& spare : spares) {
      if (is_held(spare.code)) continue;
      if (spare.bound == 0) {
        pick = &spare;
        break;
      }
      if (!pick || spare.released < pick->released) pick = &spare;
    }
    if (!pick) return std::nullopt;
    if (pick->bound != 0) std::this_thread::sleep_until(pick->released + kSettle);
    std::vector<Keysym> syms(per_code, sym);
    xcb_change_keyboard_mapping(c, 1, pick->code, per_code, syms.data());
    pick->bound = sym;
    return pick->code;
  }

  bool can_make(Keysym sym) const {
    return place_of(sym) || std::ranges::any_of(spares, [&](const Spare& s) { return s.bound == sym || !is_held(s.code); });
  }

  bool press(Keysym sym) {
    Held h{.sym = sym};
    std::vector<std::uint8_t> modifiers;
    if (auto place = place_of(sym)) {
      h.code = place->code;
      modifiers = std::move(place->modifiers);
    } else if (auto spare = spare_for(sym)) {
      h.code = *spare;
    } else {
      return false;
    }
    for (auto key : modifiers) {
      if (is_held(key)) continue;
      fake(XCB_KEY_PRESS, key);
      h.modifiers.push_back(key);
    }
    fake(XCB_KEY_PRESS, h.code);
    held.push_back(std::move(h));
    return true;
  }

  // Releases the key pressed last for `sym`, then the modifiers pressed with it. A symbol not
  // held releases its unshifted key, if any.
  void release(Keysym sym) {
    auto it = std::find_if(held.rbegin(), held.rend(), [&](const Held& h) { return h.sym == sym; });
    if (it == held.rend()) {
      if (auto place = place_of(sym)) fake(XCB_KEY_RELEASE, place->code);
      return;
    }
    const Held h = *it;
    held.erase(std::next(it).base());
    fake(XCB_KEY_RELEASE, h.code);
    for (auto key = h.modifiers.rbegin(); key != h.modifiers.rend(); ++key) fake(XCB_KEY_RELEASE, *key);
    last_release = Clock::now();
    for (auto& spare : spares)
      if (spare.code == h.code) spare.released = last_release;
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
    if (!sym || (key->down && !state_->can_make(*sym))) return std::unexpected(InputError::cannot_make);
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
    if (!sym) return std::unexpected(InputError::cannot_make);
    if (!key->down)
      s.release(*sym);
    else if (!s.press(*sym))
      return std::unexpected(InputError::cannot_make);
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
  if (!s.c || xcb_connection_has_error(s.c)) return;
  // Whatever is still down goes up first, so no binding is taken from a key held down.
  while (!s.held.empty()) s.release(s.held.back().sym);
  if (std::ranges::all_of(s.spares, [](const State::Spare& spare) { return spare.bound == 0; })) return s.sync();
  // Clients look the mapping up when they handle a key, not when it was sent: the last
  // characters are read before their keys go away.
  std::this_thread::sleep_until(s.last_release + kSettle);
  std::vector<Keysym> none(s.per_code, 0);
  for (auto& spare : s.spares)
    if (spare.bound != 0) {
      xcb_change_keyboard_mapping(s.c, 1, spare.code, s.per_code, none.data());
      spare.bound = 0;
    }
  s.sync();
}

std::shared_ptr<X11Input> x11_input(std::string display) { return std::make_shared<X11Input>(std::move(display)); }

}  // namespace platform::desktop
