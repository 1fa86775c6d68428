#include "shell/plugins/common.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/tasks.h"

namespace shell::plugins::detail {
namespace {

// The same wording as the application's own argument reader.
std::string describe(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", core::dump_compact(value));
    case core::Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case core::Json::value_t::array:
      return "sequence";
    case core::Json::value_t::object:
      return "map";
    default:
      return core::dump_compact(value);
  }
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

core::Result<std::optional<std::string>> text_arg(const core::Json& args, std::string_view key,
                                                  std::string_view command, bool required) {
  const core::Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && !it->is_null()) value = &*it;
  }
  if (value == nullptr) {
    if (!required) return std::nullopt;
    return core::fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  if (!value->is_string())
    return core::fail(invalid_args(key, command, fmt::format("invalid type: {}, expected a string", describe(*value))));
  return value->get<std::string>();
}

void answer(const Reply& reply, const core::Result<core::Json>& result) {
  if (result)
    reply.resolve(core::to_ordered(*result));
  else
    reply.reject(result.error());
}

void answer_off_main(const Reply& reply, std::function<core::Result<core::Json>()> work) {
  core::Runtime::instance().spawn_blocking([reply, work = std::move(work)] {
    try {
      answer(reply, work());
    } catch (const std::exception& e) {
      reply.reject(e.what());
    } catch (...) {
      reply.reject("unknown exception");
    }
  });
}

void reject_unavailable(const Reply& reply, std::string_view plugin, std::string_view command,
                        std::string_view reason) {
  reply.reject(fmt::format("plugin:{}|{} is not available{}", plugin, command, reason));
}

}  // namespace shell::plugins::detail
