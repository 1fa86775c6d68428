#pragma once
// Speech text: where the next speakable piece of a growing reply ends, and the cleaning of
// one piece before a voice reads it. Both are pure functions of their input (and, for the
// cleaning, of the workspace pack as it is on disk at that moment); any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/regex.h"

namespace zun_core {

struct SentenceEnd {
  bool found = false;
  std::size_t end = 0;  // bytes of the piece, its terminating character included
};

// The first boundary in `text`, scanning characters in order (offsets are bytes):
//  1. . ! ? or … at an end beyond 13 bytes, followed by white space;
//  2. when `eager`: , : ; or — beyond 21 bytes, followed by white space (if that fails, only
//     rule 4 is tried for the character);
//  3. a line feed beyond 7 bytes;
//  4. a comma at 220 bytes or more, followed by anything.
// A terminator at the very end is not a boundary. Bytes that are not UTF-8 count as one
// character each, so `end` always falls after a whole character.
SentenceEnd next_sentence(std::string_view text, bool eager);

// The text a voice should say: formatting marks (* # _ ` | ~) removed, trimmed, then the
// built-in pronunciation rules, the pack's "/legacy/pronunciationRules" in order and its
// "/legacy/pronunciations" in byte order of the names (matched anywhere, case-insensitively).
// A rule whose pattern does not compile, or whose match hits the matching limits, is
// skipped. Ill-formed input is decoded lossily first. May be empty.
std::string clean_for_speech(std::string_view text);

// A replacement text with its group references expanded for one match: $N, $name and
// ${name} insert the group (nothing when it is unknown or did not take part), $$ inserts
// one $, and any other $ stays. A name is the longest run of ASCII letters, digits and _.
std::string expand_replacement(std::string_view replacement, const core::Regex& regex,
                               const core::RegexMatch& match);

}  // namespace zun_core
