#pragma once
// URLs by the WHATWG URL Standard's basic parser, for absolute URLs (there is no base URL
// yet, so relative references fail to parse).
//  - Input is UTF-8; ill-formed sequences count as U+FFFD, as a decoder would deliver them.
//  - Schemes come out lower-cased; special schemes (http, https, ws, wss, ftp, file) get
//    their domain, IPv4 and IPv6 hosts parsed, others an opaque host.
//  - Domains go through the Standard's domain to ASCII (UTS #46 on ICU, non-transitional,
//    Bidi and ContextJ checks on): "Bücher.example" is "xn--bcher-kva.example", and a label
//    that is invalid Punycode or maps to nothing fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace url {

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized: "example.com", "1.2.3.4", "[::1]", "" or none
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;           // "mailto:a@b": path holds the one opaque text
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The URL serializer: the normalized text of the URL.
  std::string href() const;
  // The ASCII serialization of the URL's origin: "scheme://host[:port]" for http, https, ws,
  // wss and ftp (the port only when it is not the default); for blob: the origin of the http or
  // https URL in its path; "null", an opaque origin, for every other URL.
  std::string origin() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Fails with a short reason ("missing scheme", "invalid host", "invalid port", ...).
core::Result<Url> parse(std::string_view input);

// Host parsing on its own; `opaque` for hosts of non-special schemes.
core::Result<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace url
