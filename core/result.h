#pragma once
// Errors are values: a Result holds either the value or the error text meant for the caller.

#include <expected>
#include <string>
#include <utility>

namespace core {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace core

// Evaluates a Result; on error returns that error from the enclosing function,
// otherwise yields the value (nothing for Result<void>).
#define TRY(expr)                                                   \
  __extension__({                                                   \
    auto&& tolvekos_try_ = (expr);                                  \
    if (!tolvekos_try_)                                             \
      return std::unexpected(std::move(tolvekos_try_).error());     \
    std::move(tolvekos_try_).value();                               \
  })
