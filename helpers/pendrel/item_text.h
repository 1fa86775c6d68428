#pragma once
// An item's iCalendar text below what libical reads.
//  - Some exporters put a blank line before each continuation line; such blank lines are
//    dropped before parsing. Nothing here ever writes one.
//  - Components nest at most kMaxNesting deep: libical copies, writes and frees them
//    recursively, and real items nest three deep.
//  - The byte spans of the VEVENTs of each VCALENDAR, so that a save replaces one component
//    and keeps every other byte of the file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel {

inline constexpr int kMaxNesting = 32;

std::string drop_blank_folds(std::string_view text);

// False when BEGIN lines nest deeper than kMaxNesting.
bool nesting_ok(std::string_view text);

// Whole lines, from a VEVENT's BEGIN line to the end of its END line (its line break included).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Every VEVENT directly inside a VCALENDAR, in the order of the text.
std::vector<Span> event_spans(std::string_view text);

}  // namespace pendrel
