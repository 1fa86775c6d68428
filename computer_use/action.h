#pragma once
// One input action the front end asks for, as read from its `action` argument, and its checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/args.h"

namespace computer_use {

inline constexpr const char* kTextRequired = "text required";
inline constexpr const char* kBadText = "text must contain 1–10000 UTF-16 units without control characters";
inline constexpr const char* kBadPoint = "finite x/y coordinates required";
inline constexpr const char* kBadDelta = "deltaX/deltaY required (at most 10000 pixels)";
inline constexpr const char* kBadTarget = "target app name or bundle ID required";
inline constexpr const char* kUnsupportedKind = "unsupported action kind";
inline constexpr const char* kBadButton = "button must be left or right";
inline constexpr const char* kBadClicks = "clicks must be 1 or 2";
inline constexpr const char* kBadModifier = "unsupported modifier";

inline constexpr std::size_t kMaxTextUnits = 10000;
inline constexpr double kMaxCoordinate = 100000;
inline constexpr double kMaxDelta = 10000;
inline constexpr std::size_t kMaxTargetBytes = 256;
inline constexpr std::size_t kMaxModifiers = 4;

// Every member has an initializer, so designated initializers may leave any out.
struct AxAction {
  std::string kind{};  // after the aliases are mapped: key, type, click, move, drag, scroll, open_app
  std::optional<std::string> target{};
  std::optional<std::string> text{};
  std::optional<double> x{}, y{};
  std::optional<double> to_x{}, to_y{};
  std::optional<double> delta_x{}, delta_y{};
  std::optional<std::string> button{};
  std::optional<std::uint8_t> clicks{};
  std::optional<std::string> key{};
  std::optional<std::vector<std::string>> modifiers{};
};

// Strict: only the known members, each of its kind, `kind` required; null counts as absent.
core::Result<AxAction> read_action(const core::Json& value);

// Maps the kind aliases, then checks what the kind needs and the members every kind shares.
// For "key" without `key`, the key name moves from `text` to `key`. The error is the refusal.
core::Status check_action(AxAction& action);

}  // namespace computer_use

template <>
struct shell::FromJson<computer_use::AxAction> {
  static constexpr std::string_view kind = "AxAction";
  static core::Result<computer_use::AxAction> read(const core::Json& v) { return computer_use::read_action(v); }
};
