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

const core::Json* find_arg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace shell
