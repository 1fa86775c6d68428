/*
 * Turns a JSON object into an AxAction, then decides whether that action is well formed for its
 * kind. read_action looks at shape alone: known members, their types and a present `kind`.
 * check_action runs second and may change the action it is given, mapping aliases before it
 * applies the rules of the kind and then the shared ones. Both stop at the first failure, whose
 * text becomes the error.
 */
#include "computer_use/action.h"

#include <fmt/format.h>

#include <cmath>

#include "computer_use/input.h"
#include "core/text.h"

namespace computer_use {
namespace {

bool control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The limit counts UTF-16 units, not bytes, so a character outside the BMP uses two of the 10000.
bool text_ok(std::string_view text) {
  if (text.empty() || core::utf16_units(text) > kMaxTextUnits) return false;
  for (std::size_t i = 0; i < text.size();) {
    // next_scalar moves i past the scalar it returns, which is why the loop has no step of its
    // own. Whole scalars are tested, so U+0085 is caught although it takes two bytes.
    const char32_t cp = core::next_scalar(text, i);
    if (control(cp) && cp != U'\t' && cp != U'\n') return false;
  }
  return true;
}

// An absent value, NaN and infinity all fail; the limit itself passes with either sign.
bool coordinate(const std::optional<double>& v, double limit) {
  return v && std::isfinite(*v) && std::fabs(*v) <= limit;
}

bool point(const std::optional<double>& x, const std::optional<double>& y) {
  return coordinate(x, kMaxCoordinate) && coordinate(y, kMaxCoordinate);
}

// Leaves `out` as it was when the key is absent or null. A value T cannot hold fails here, so
// `clicks` of 256 never reaches check_action.
template <class T>
core::Status member(const core::Json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto value = shell::FromJson<T>::read(*it);
  if (!value) return core::fail(fmt::format("field `{}`: {}", key, value.error()));
  out = std::move(*value);
  return {};
}

core::Status kind_members(AxAction& a) {
  const std::string& kind = a.kind;
  if (kind == "key") {
    // The exchange empties `text`, so the key name stands in one place only. When both are given,
    // `key` wins and `text` stays.
    if (!a.key) a.key = std::exchange(a.text, std::nullopt);
    if (!a.key) return core::fail(mac::kKeyRequired);
    TRY(mac::key_code(*a.key));
  } else if (kind == "type") {
    if (!a.text) return core::fail(kTextRequired);
    if (!text_ok(*a.text)) return core::fail(kBadText);
  } else if (kind == "click" || kind == "move") {
    if (!point(a.x, a.y)) return core::fail(kBadPoint);
  } else if (kind == "drag") {
    if (!point(a.x, a.y) || !point(a.to_x, a.to_y)) return core::fail(kBadPoint);
  } else if (kind == "scroll") {
    // The point is optional for a scroll, but half of one is refused: x = 5 without y fails.
    if ((a.x || a.y) && !point(a.x, a.y)) return core::fail(kBadPoint);
    if (!coordinate(a.delta_x, kMaxDelta) || !coordinate(a.delta_y, kMaxDelta)) return core::fail(kBadDelta);
  } else if (kind == "open_app") {
    if (!a.target || a.target->size() > kMaxTargetBytes || core::is_blank(*a.target)) return core::fail(kBadTarget);
  } else {
    return core::fail(kUnsupportedKind);
  }
  return {};
}

}  // namespace

core::Result<AxAction> read_action(const core::Json& value) {
  if (!value.is_object()) return core::fail(shell::type_mismatch(value, "struct AxAction"));
  TRY(core::only_keys(value, {"kind", "target", "text", "x", "y", "toX", "toY", "deltaX", "deltaY", "button",
                              "clicks", "key", "modifiers"}));
  AxAction a;
  std::optional<std::string> kind;
  // `kind` is read before the other members, so its absence is reported ahead of a bad `x`.
  TRY(member(value, "kind", kind));
  if (!kind) return core::fail("missing field `kind`");
  a.kind = std::move(*kind);
  TRY(member(value, "target", a.target));
  TRY(member(value, "text", a.text));
  TRY(member(value, "x", a.x));
  TRY(member(value, "y", a.y));
  TRY(member(value, "toX", a.to_x));
  TRY(member(value, "toY", a.to_y));
  TRY(member(value, "deltaX", a.delta_x));
  TRY(member(value, "deltaY", a.delta_y));
  TRY(member(value, "button", a.button));
  TRY(member(value, "clicks", a.clicks));
  TRY(member(value, "key", a.key));
  TRY(member(value, "modifiers", a.modifiers));
  return a;
}

// The action may already be altered when this fails, since the alias and the moved key name are
// not put back.
core::Status check_action(AxAction& a) {
  // This must come before kind_members, which knows only the mapped names. Matching is exact, so
  // "Click" is refused.
  if (a.kind == "keystroke")
    a.kind = "type";
  else if (a.kind == "activate")
    a.kind = "open_app";
  else if (a.kind == "key_code")
    a.kind = "key";
  TRY(kind_members(a));
  if (a.button && *a.button != "left" && *a.button != "right") return core::fail(kBadButton);
  if (a.clicks && *a.clicks != 1 && *a.clicks != 2) return core::fail(kBadClicks);
  if (a.modifiers) {
    // A repeated name counts too: cmd, shift, alt, ctrl, cmd makes five and is refused although
    // each name is supported.
    if (a.modifiers->size() > kMaxModifiers) return core::fail(kBadModifier);
    for (const auto& name : *a.modifiers)
      if (!mac::modifier(name)) return core::fail(kBadModifier);
  }
  return {};
}

}  // namespace computer_use
