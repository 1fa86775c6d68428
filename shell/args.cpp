/*
 * Builds the rejection texts for call arguments and reads a rectangle from either of its two JSON
 * shapes. Readers report only the detail, worded by type_mismatch() and describe_json(), and
 * read_arg() then wraps it with invalid_args() to add key and command.
 */
#include "shell/args.h"

#include <fmt/format.h>

#include "core/text.h"

namespace shell {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format(fmt::runtime(kInvalidArgs), key, command, detail);
}

std::string describe_json(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null: return "null";
    case core::Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case core::Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case core::Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case core::Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // Dumped as JSON, so the text appears quoted and escaped, and passed through cut_for_echo()
    // because callers choose its content.
    case core::Json::value_t::string: return fmt::format("string {}", core::cut_for_echo(core::dump_compact(value)));
    case core::Json::value_t::array: return "sequence";
    case core::Json::value_t::object: return "map";
    case core::Json::value_t::binary:
    case core::Json::value_t::discarded: break;
  }
  return "unsupported value";
}

std::string type_mismatch(const core::Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(found), expected);
}

core::Result<std::array<double, 4>> read_rectangle(const core::Json& v, std::string_view record, bool exact) {
  static constexpr const char* kNames[] = {"x", "y", "width", "height"};
  std::array<double, 4> values{};
  if (v.is_array()) {
    if (v.size() != 4) return core::fail(fmt::format("invalid length {}, expected a tuple of size 4", v.size()));
    for (std::size_t i = 0; i < 4; ++i) values[i] = TRY(FromJson<double>::read(v[i]));
    return values;
  }
  if (!v.is_object()) return core::fail(type_mismatch(v, record));
  // Runs before the members are read, so {"x": 1, "z": 2} is rejected for `z` and not for the
  // missing `y`.
  if (exact)
    for (const auto& [key, value] : v.items())
      if (key != "x" && key != "y" && key != "width" && key != "height")
        return core::fail(fmt::format("unknown field `{}`, expected one of `x`, `y`, `width`, `height`",
                                      core::cut_for_echo(key)));
  // Follows kNames, so the result has the same order as the array form.
  for (std::size_t i = 0; i < 4; ++i) {
    auto member = v.find(kNames[i]);
    if (member == v.end()) return core::fail(fmt::format("missing field `{}`", kNames[i]));
    values[i] = TRY(FromJson<double>::read(*member));
  }
  return values;
}

// The pointer leads into `call.args` and is valid only while those arguments stay unchanged. A
// member that is null still gives a pointer, which lets read_arg() tell null from missing.
const core::Json* find_arg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace shell
