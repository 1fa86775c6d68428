#pragma once
// One input action the front end asks for, as read from its `action` argument.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace computer_use {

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

}  // namespace computer_use
