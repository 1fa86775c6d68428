#pragma once
// application/x-www-form-urlencoded text: queries read as pairs, and the form bodies and address
// parts the connectors send.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// A request target as sent, split at its first '?': the path (not percent-decoded) and the
// query, empty when there is no '?'.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

// Pairs split on '&' (empty ones skipped), each at its first '=' (none: an empty value);
// '+' reads as a space, "%XX" as that byte, any other '%' as itself; the bytes of each name
// and value are then read as UTF-8, each ill-formed part becoming U+FFFD.
FormPairs decode_form(std::string_view text);

// The pairs as a map by name, or nullopt when a name occurs twice.
std::optional<std::map<std::string, std::string>> unique_map(const FormPairs& pairs);

// ' ' becomes '+'; ASCII letters, digits and "*-._" stay; every other byte becomes "%XX"
// with uppercase hexadecimal digits.
std::string form_encode(std::string_view text);

// name=value pairs, each side encoded, joined with '&'.
std::string encode_form(const FormPairs& pairs);

}  // namespace url
