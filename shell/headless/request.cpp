#include "shell/headless/request.h"

#include <algorithm>

#include "core/text.h"

namespace shell::headless {

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks one JSON value of a text that has already parsed; `i` ends just after it.
void skip_string(std::string_view json, std::size_t& i) {
  for (++i; i < json.size() && json[i] != '"'; ++i)
    if (json[i] == '\\') ++i;
  ++i;
}

void skip_value(std::string_view json, std::size_t& i) {
  if (i >= json.size()) return;
  if (json[i] == '"') return skip_string(json, i);
  if (json[i] == '{' || json[i] == '[') {
    int depth = 0;
    while (i < json.size()) {
      const char c = json[i];
      if (c == '"') {
        skip_string(json, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return;
    }
    return;
  }
  while (i < json.size() && !json_space(json[i]) && json[i] != ',' && json[i] != '}' && json[i] != ']') ++i;
}

// The one-pass reader of a plain call. Anything it does not know for certain declines.
class CallReader {
 public:
  explicit CallReader(std::string_view line) : s_(line) {}

  std::optional<Call> read() {
    space();
    if (!take('{')) return std::nullopt;
    Call call;
    bool id = false, cmd = false, args = false;
    space();
    while (true) {
      std::string_view key;
      if (!plain_string(key)) return std::nullopt;
      space();
      if (!take(':')) return std::nullopt;
      space();
      if (key == "id") {
        if (id || !id_value(call.id)) return std::nullopt;
        id = true;
      } else if (key == "cmd") {
        std::string_view text;
        if (cmd || !plain_string(text)) return std::nullopt;
        call.cmd.assign(text);
        cmd = true;
      } else if (key == "webview" || key == "origin") {
        std::optional<std::string>& slot = key == "webview" ? call.webview : call.origin;
        std::string_view text;
        if (slot || !plain_string(text) || text.empty()) return std::nullopt;
        slot.emplace(text);
      } else if (key == "args") {
        if (args) return std::nullopt;
        const std::size_t start = i_;
        skip_value(s_, i_);
        i_ = std::min(i_, s_.size());
        // The arguments sit one object deep in the line.
        auto parsed = core::parse_strict_nested(s_.substr(start, i_ - start), 1);
        if (!parsed) return std::nullopt;
        call.args = std::move(*parsed);
        args = true;
      } else {
        return std::nullopt;
      }
      space();
      if (take(',')) {
        space();
        continue;
      }
      if (!take('}')) return std::nullopt;
      break;
    }
    space();
    if (i_ != s_.size() || !id || !cmd) return std::nullopt;
    if (!args) call.args = core::Json::object();
    return call;
  }

 private:
  void space() {
    while (i_ < s_.size() && json_space(s_[i_])) ++i_;
  }

  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string of printable ASCII without escapes, which reads the same as text and as JSON.
  bool plain_string(std::string_view& text) {
    if (!take('"')) return false;
    const std::size_t start = i_;
    for (; i_ < s_.size() && s_[i_] != '"'; ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    if (i_ >= s_.size()) return false;
    text = s_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  // A plain string or an integer of at most 18 digits (which any reader takes as it stands),
  // kept as its own text.
  bool id_value(std::string& id) {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '"') {
      std::string_view text;
      if (!plain_string(text)) return false;
    } else {
      take('-');
      const std::size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      const std::size_t count = i_ - digits;
      if (count == 0 || count > 18 || (s_[digits] == '0' && count > 1)) return false;
    }
    id.assign(s_.substr(start, i_ - start));
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string_view member_text(std::string_view json, std::string_view key) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < json.size() && json_space(json[i])) ++i;
  };
  space();
  if (i >= json.size() || json[i] != '{') return {};
  ++i;
  while (true) {
    space();
    if (i >= json.size() || json[i] != '"') return {};
    const std::size_t key_start = i;
    skip_string(json, i);
    const std::string_view key_text = json.substr(key_start, i - key_start);
    space();
    ++i;  // ':'
    space();
    const std::size_t value_start = i;
    skip_value(json, i);
    const bool match = key_text.find('\\') == std::string_view::npos
                           ? key_text.substr(1, key_text.size() - 2) == key
                           : core::parse_strict(key_text).value_or(core::Json()) == core::Json(key);
    if (match) return json.substr(value_start, i - value_start);
    space();
    if (i >= json.size() || json[i] != ',') return {};
    ++i;
  }
}

std::optional<Call> read_call(std::string_view line) { return CallReader(line).read(); }

Request read_request(std::string_view line) {
  if (auto call = read_call(line)) return std::move(*call);
  Line r{core::parse_strict(line), "null"};
  if (r.parsed && r.parsed->is_object()) {
    std::string_view id = member_text(line, "id");
    // Ids that are no number or string are echoed only while they are short: they answer
    // an error, and the error must stay small.
    const bool kind_ok =
        r.parsed->contains("id") && ((*r.parsed)["id"].is_number() || (*r.parsed)["id"].is_string());
    if (!id.empty() && (kind_ok || id.size() <= core::kEchoLimit)) r.id_text = std::string(id);
  }
  return r;
}

}  // namespace shell::headless
