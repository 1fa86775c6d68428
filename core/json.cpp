/*
 * Reads text into nlohmann JSON documents under stricter rules than the library's own, and writes
 * documents back as text. Parsing runs through one template for both document types: it rejects
 * NUL bytes, then lets the library's SAX reader drive a builder that assembles the tree and stops
 * at a repeated key or too much nesting. Failures come back as messages in the Result. The
 * remaining helpers convert to the ordered type, look up members without throwing and check
 * objects for unknown keys.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace core {
namespace {

// Bytes that are not valid UTF-8 are written as the replacement character; the library's default
// would throw. Other non-ASCII text is left unescaped.
template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Builds the document like nlohmann's own DOM reader, but refuses a key that its object
// already holds and documents nested deeper than kMaxJsonDepth.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(std::size_t max_depth = kMaxJsonDepth) : max_depth_(max_depth) {}

  J root;
  std::string error;

  // In the SAX interface a handler returns false to stop the parse. add() never returns null, so
  // scalars always let it continue.
  bool null() { return add(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return add(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return add(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return add(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return add(J(v)) != nullptr; }
  bool string(string_t& v) { return add(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return add(J::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // For {"a":1,"a":2} the second "a" is found here, since the first has already been stored with
    // its value.
    if (stack_.back()->contains(k)) {
      error = fmt::format("duplicate key \"{}\"", k);
      return false;
    }
    // One pending key is enough despite nesting: a nested container is attached under its key in
    // open() before any inner key can overwrite it.
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (auto cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
    error = fmt::format("invalid JSON: {}", what);
    return false;
  }

 private:
  std::size_t max_depth_;
  // The containers still open, outermost first. The bottom entry points at root itself, so the
  // builder must not be moved during a parse.
  std::vector<J*> stack_;
  string_t pending_key_;

  // Children are only added to the container on top of the stack, so the pointers held
  // below it stay valid even for ordered_json, whose objects are vectors.
  J* add(J&& value) {
    // With no container open, this is the document's outermost value, be it a scalar or a
    // container.
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    // key() has made sure that the name is new, so this creates the member and never overwrites
    // one.
    J& slot = top[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool open(typename J::value_t kind) {
    // Checked before pushing: with a limit of 2, [[1]] passes and the third bracket of [[[1]]] is
    // refused. Scalars do not count as a level.
    if (stack_.size() >= max_depth_) {
      error = fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    // The empty container is attached to its parent first and then filled in place through the
    // pointer.
    stack_.push_back(add(J(kind)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }
};

template <class J>
Result<J> parse(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  // The reader takes a NUL byte for the end of the text, which would leave what follows it
  // unread; JSON has no place for one, even inside a string.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(fmt::format("invalid JSON: a NUL byte at offset {}", nul));
  StrictBuilder<J> builder(max_depth);
  try {
    // The reader also rejects further text after the document. On false, the builder normally
    // holds the reason.
    if (!J::sax_parse(text.begin(), text.end(), &builder)) {
      return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
  // root is a member, so a plain return would copy the whole tree.
  return std::move(builder.root);
}

template <class J>
Status check_keys(const J& object, std::initializer_list<std::string_view> allowed) {
  // Anything but an object passes, so callers must check the type themselves.
  if (!object.is_object()) return {};
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(fmt::format("unknown key \"{}\"", key));
    }
  }
  return {};
}

}  // namespace

// Recurses once per level of nesting. Members come out in the order in which value iterates them;
// an order that Json did not keep cannot be restored. A discarded value becomes null.
OrderedJson to_ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, member] : value.items()) out[key] = to_ordered(member);
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& element : value) out.push_back(to_ordered(element));
      return out;
    }
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    // Kept apart from signed integers, as values above the int64_t maximum would not survive the
    // conversion.
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::binary: return OrderedJson::binary(value.get_binary());
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return nullptr;
}

std::string dump_compact(const Json& value) { return dump(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump(value, -1); }

void append_compact(std::string& out, const OrderedJson& value) {
  // What dump() does, into the caller's string.
  nlohmann::detail::serializer<OrderedJson> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                    OrderedJson::error_handler_t::replace);
  // No pretty printing and no ASCII escaping, as in dump_compact. Text already in out stays in
  // front.
  writer.dump(value, false, false, 0);
}
std::string dump_pretty(const Json& value) { return dump(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump(value, 2); }

Result<Json> parse_strict(std::string_view text) { return parse<Json>(text); }
Result<Json> parse_strict_nested(std::string_view text, std::size_t outer_depth) {
  // Also keeps the subtraction below from wrapping around. With a limit of 100 and an outer depth
  // of 40, the text may open 60 levels; at 100 even a scalar is refused.
  if (outer_depth >= kMaxJsonDepth) return fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  return parse<Json>(text, kMaxJsonDepth - outer_depth);
}
Result<OrderedJson> parse_strict_ordered(std::string_view text) { return parse<OrderedJson>(text); }

// The pointer refers into value and lives no longer than the member does. A member that is present
// but null gives a pointer, not nullptr.
const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json& member(const Json& value, std::string_view key) {
  // One shared null stands in for every missing member, so the returned reference stays valid.
  // Callers cannot tell a missing member from a null one here; find_member can.
  static const Json none;
  const Json* found = find_member(value, key);
  return found ? *found : none;
}

Status only_keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  return check_keys(object, allowed);
}
Status only_keys(const OrderedJson& object, std::initializer_list<std::string_view> allowed) {
  return check_keys(object, allowed);
}

}  // namespace core
