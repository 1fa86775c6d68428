#pragma once
// Time zones by IANA name, from the system's tzdata.

#include <date/tz.h>

#include <exception>
#include <string_view>

namespace pendrel {

// The zone of that name; null for an unknown or empty name.
inline const date::time_zone* zone_named(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace pendrel
