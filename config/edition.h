#pragma once
// The build edition and the deep links it accepts. Header-only: the deep-link hand-over in os/
// asks it without linking the configuration's library.

#include <string_view>

#include "url/url.h"

namespace config {

enum class Edition { main, dravik };

// This build is the main edition.
inline constexpr Edition kEdition = Edition::main;

constexpr std::string_view url_scheme(Edition e) { return e == Edition::main ? "tolvekos" : "dravik"; }

// A link is the edition's when it parses as a URL whose (lower-cased) scheme is the edition's.
inline bool accepts_link(Edition e, std::string_view link) {
  auto parsed = url::parse(link);
  return parsed && parsed->scheme == url_scheme(e);
}

}  // namespace config
