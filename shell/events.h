#pragma once
// Events: named JSON payloads sent to pages and to native listeners.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace shell {

struct Event {
  std::string name;
  // Ordered so that record payloads keep their declared member order on the wire.
  core::OrderedJson payload;
};

// Called on the thread that emitted the event, outside every lock of the shell.
using EventHandler = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// Event names are non-empty and made of ASCII letters, digits, '-', '/', ':' and '_'
// ("deep-link://new-url" is one).
bool is_valid_event_name(std::string_view name);
inline constexpr const char* kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

}  // namespace shell
