#pragma once
// Time zones by IANA name, from the system's tzdata, and the names other calendar programs
// write for them.
//  - Offsets come from the tzdata's transitions and, after the last one, from the rule that
//    ends the zone's TZif file ("CET-1CEST,M3.5.0,M10.5.0/3"): the date library reads only
//    the transitions, which stop in 2037.
//  - A local time in a gap is read with the offset from before the gap, one that occurs
//    twice as its first occurrence; a day begins at midnight, or where a gap skips midnight,
//    at the end of the gap.

#include <date/tz.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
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

// The IANA zone that ICU maps a Windows zone id to ("Tokyo Standard Time": Asia/Tokyo), as
// the system's tzdata names it; none for any other name.
std::optional<std::string> windows_zone(std::string_view id);

// A zone's offset from UTC at each instant.
using Offsets = std::function<std::chrono::seconds(date::sys_seconds)>;

// The instant of a local time under these offsets, and the first instant of a day. Offsets
// may change at most once within two days of the time.
date::sys_seconds first_instant(const Offsets& offsets, date::local_seconds t);
date::sys_seconds day_begins(const Offsets& offsets, date::local_days d);

std::chrono::seconds utc_offset(const date::time_zone& zone, date::sys_seconds t);
date::local_seconds to_local(const date::time_zone& zone, date::sys_seconds t);
date::sys_seconds to_instant(const date::time_zone& zone, date::local_seconds t);
date::sys_seconds day_start(const date::time_zone& zone, date::local_days d);

}  // namespace pendrel
