#pragma once
// Reading a call's arguments: the one reader for the shell's own commands, its plugins and the
// application's command rows (dispatch/), with one set of rejection texts.
//
//   auto path = shell::read_arg<std::string>(call, "path", "open");          // required
//   auto ext = shell::read_arg<std::optional<std::string>>(call, "ext", key);  // optional
//
// A required argument is missing: "invalid args `<key>` for command `<command>`: command
// <command> missing required key <key>". A value of another kind: "... : invalid type: integer
// `5`, expected a string" (ranges: "invalid value: integer `-1`, expected u32"). An optional
// argument that is missing or null gives nullopt; only core::Json accepts a null where required.
// Arguments that are not an object count as an object without members.
//
// Kinds are read by FromJson<T>; a module specialises shell::FromJson for its own records.

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/ipc.h"

namespace shell {

inline constexpr const char* kInvalidArgs = "invalid args `{}` for command `{}`: {}";
inline constexpr const char* kMissingKey = "command {} missing required key {}";
inline constexpr const char* kBytesPayload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
// "invalid type: integer `5`, expected a string": what the reader found against what it needs.
std::string type_mismatch(const core::Json& found, std::string_view expected);
std::string describe_json(const core::Json& value);

template <class T>
struct FromJson;  // static core::Result<T> read(const core::Json&); static constexpr kind

template <>
struct FromJson<std::string> {
  static constexpr std::string_view kind = "text";
  static core::Result<std::string> read(const core::Json& v) {
    if (!v.is_string()) return core::fail(type_mismatch(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct FromJson<bool> {
  static constexpr std::string_view kind = "boolean";
  static core::Result<bool> read(const core::Json& v) {
    if (!v.is_boolean()) return core::fail(type_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct FromJson<core::Json> {
  static constexpr std::string_view kind = "any";
  static core::Result<core::Json> read(const core::Json& v) { return v; }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct FromJson<T> {
  static constexpr std::string_view kind = "integer";
  static core::Result<T> read(const core::Json& v) {
    const std::string expected = fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return core::fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return core::fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
      return static_cast<T>(n);
    }
    return core::fail(type_mismatch(v, expected));
  }
};

template <>
struct FromJson<double> {
  static constexpr std::string_view kind = "number";
  static core::Result<double> read(const core::Json& v) {
    if (!v.is_number()) return core::fail(type_mismatch(v, "f64"));
    return v.get<double>();
  }
};

// A rectangle: an object with the members x, y, width and height (others ignored, or refused
// when `exact`), or an array of those four numbers in that order. `record` names the kind in a
// type error ("struct BrowserBounds").
core::Result<std::array<double, 4>> read_rectangle(const core::Json& v, std::string_view record, bool exact);

template <class T>
struct FromJson<std::vector<T>> {
  static constexpr std::string_view kind = "list";
  static core::Result<std::vector<T>> read(const core::Json& v) {
    if (!v.is_array()) return core::fail(type_mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(TRY(FromJson<T>::read(element)));
    return out;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

// The member `key` of the call's arguments, or null when there is none.
const core::Json* find_arg(const Invoke& call, std::string_view key);

// Reads the argument `key` of `command` as T (std::optional<T> for an optional one); the error
// is the whole rejection text.
template <class T>
core::Result<T> read_arg(const Invoke& call, std::string_view key, std::string_view command) {
  if (call.bytes_payload)
    return core::fail(invalid_args(key, command, fmt::format(kBytesPayload, command, key)));
  const core::Json* member = find_arg(call, key);
  if constexpr (IsOptional<T>::value) {
    if (!member || member->is_null()) return T{};
    auto value = FromJson<typename IsOptional<T>::inner>::read(*member);
    if (!value) return core::fail(invalid_args(key, command, value.error()));
    return T{std::move(*value)};
  } else {
    if (!member) return core::fail(invalid_args(key, command, fmt::format(kMissingKey, command, key)));
    auto value = FromJson<T>::read(*member);
    if (!value) return core::fail(invalid_args(key, command, value.error()));
    return value;
  }
}

}  // namespace shell
