#pragma once
// JSON rules shared by every module.
//  - Free-form values use `Json`: object members are kept in ascending byte order of their keys.
//  - Records with a declared field order use `OrderedJson`: members stay in insertion order.
//  - Writing never throws: invalid UTF-8 inside strings is written as U+FFFD.
//  - The strict reader refuses duplicate keys at any depth; unknown keys are refused where
//    a caller asks, with `only_keys`.

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deeper documents are refused: writing them back would recurse this deep.
inline constexpr std::size_t kMaxJsonDepth = 512;

std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Appends the compact text to `out`, without a string of its own.
void append_compact(std::string& out, const OrderedJson& value);

// Two-space indentation, no final line feed.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// One complete JSON text (surrounding white space allowed); duplicate keys are an error.
Result<Json> parse_strict(std::string_view text);
// As parse_strict, for a text that sits inside a document `outer_depth` containers deep: the
// depth limit counts those containers too.
Result<Json> parse_strict_nested(std::string_view text, std::size_t outer_depth);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// The same value as an OrderedJson; object members keep Json's ascending key order.
OrderedJson to_ordered(const Json& value);

// The member `key` of `value`: nullptr (find_member) or a null value (member) when `value` is
// no object or has no such member. For answers whose shape is not guaranteed.
const Json* find_member(const Json& value, std::string_view key);
const Json& member(const Json& value, std::string_view key);

// Fails with "unknown key \"k\"" when `object` holds a member whose key is not allowed.
// A value that is not an object passes: checking its kind is the caller's business.
Status only_keys(const Json& object, std::initializer_list<std::string_view> allowed);
Status only_keys(const OrderedJson& object, std::initializer_list<std::string_view> allowed);

}  // namespace core
