/*
 * Prepares text for speaking: next_sentence finds where a first piece can be cut off, and
 * clean_for_speech turns text into what is to be said. Cleaning decodes, strips markup characters
 * and trims, then applies the built-in rules, the pack's pronunciationRules and its
 * pronunciations, in that order. All of them go through apply_rule, which takes a compiled pattern
 * from the shared cache and lets expand_replacement fill in the groups. Each rule works on the
 * text left by those before it. Only the cache outlives a call, guarded by a mutex.
 */
#include "zun_core/speech_text.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "workspace/workspace.h"

namespace zun_core {
namespace {

bool is_sentence_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }
bool is_pause_mark(char32_t c) { return c == U',' || c == U':' || c == U';' || c == U'\u2014'; }

// Rules are compiled once per pattern text; patterns come from the pack, which is read anew
// on every call, so a bounded cache keeps a changed pack from growing it without end.
class PatternCache {
 public:
  std::shared_ptr<const core::Regex> get(const std::string& pattern) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = compiled_.find(pattern); it != compiled_.end()) return it->second;
    }
    // Compiled without holding the lock, so a slow pattern does not keep other threads from the
    // cache. Two threads may compile the same pattern at once; emplace then keeps the first entry,
    // and both results are usable.
    auto regex = core::Regex::compile(pattern);
    std::shared_ptr<const core::Regex> entry =
        regex ? std::make_shared<const core::Regex>(std::move(*regex)) : nullptr;
    std::lock_guard lock(mutex_);
    // Everything is dropped at once when the limit is reached. Callers still using an entry keep
    // it alive through their shared_ptr.
    if (compiled_.size() >= kMaxEntries) compiled_.clear();
    // A pattern that does not compile is stored as null, so it is not compiled again on each call.
    compiled_.emplace(pattern, entry);
    return entry;
  }

 private:
  static constexpr std::size_t kMaxEntries = 512;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const core::Regex>> compiled_;  // null: does not compile
};

PatternCache& cache() {
  static PatternCache instance;
  return instance;
}

struct BuiltInRule {
  const char* pattern;
  const char* replacement;
};

// "tolvek os" has to come before "tolvek": the shorter rule would turn the name into "Tol-vek os",
// which the longer one no longer matches.
constexpr std::array<BuiltInRule, 8> kBuiltInRules = {{
    {"(?i)\\btolvek\\s?os\\b", "Tol-vek O S"},
    {"(?i)\\btolvek\\b", "Tol-vek"},
    {"(?i)\\bshabbat\\b", "Shah-bot"},
    {"(?i)\\bshalom\\b", "Shah-lome"},
    {"(?i)\\bhavdalah\\b", "Hav-dah-lah"},
    {"(?i)\\bshavua tov\\b", "Shah-voo-ah Tove"},
    {"(?i)\\btorah\\b", "Tor-ah"},
    {"(?i)\\bdravik\\b", "Drah-vik"},
}};

// Every match of `pattern` replaced; the text unchanged when the pattern does not compile or
// a match gives up at the limits.
void apply_rule(std::string& text, const std::string& pattern, std::string_view replacement) {
  auto regex = cache().get(pattern);
  if (!regex) return;
  auto replaced = regex->replace_all(text, [&](const core::RegexMatch& m) -> std::optional<std::string> {
    return expand_replacement(replacement, *regex, m);
  });
  if (!replaced || replaced->limit_hit) return;
  text = std::move(replaced->text);
}

// The pattern "(?i)" + the name, each meta character of the name escaped on its own.
std::string literal_pattern(std::string_view name) {
  std::string pattern = "(?i)";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are parts of multi-byte UTF-8 characters and stay bare, since a backslash
    // in front of each would break the character apart. "C++" becomes "(?i)C\+\+".
    const bool word = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
    if (!word) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Looks up root.legacy.<pointer>, or null when a level is missing or not an object. The result
// points into root, so the caller has to keep root alive while using it.
const core::Json* at_pointer(const core::Json& root, const char* pointer) {
  const core::Json* node = &root;
  for (const char* key : {"legacy", pointer}) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

// Offsets and limits count bytes up to and including the mark. A mark that comes too early is
// passed over, so a short piece joins the next one: with eager set, "Well, that is good news, so"
// skips the comma at 5 and ends at 24, the first offset above 21 with white space after it.
SentenceEnd next_sentence(std::string_view text, bool eager) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t e = i;
    const char32_t c = core::next_scalar(text, e);
    std::size_t after = e;
    // White space is required so that the point in 2.5 ends nothing. A mark in the last position
    // does not count either, as nothing follows it.
    const bool white_follows = e < text.size() && core::is_white_space(core::next_scalar(text, after));
    if (is_sentence_mark(c)) {
      if (e > 13 && white_follows) return {true, e};
    } else if (eager && is_pause_mark(c)) {
      if (e > 21 && white_follows) return {true, e};
      // The eager branch takes every comma, so the rule for long text is repeated here; the last
      // branch below sees a comma only when eager is false.
      if (c == U',' && e >= 220) return {true, e};
    } else if (c == U'\n') {
      // A line feed needs nothing after it, but the piece must be at least 8 bytes long with it.
      if (e > 7) return {true, e};
    } else if (c == U',' && e >= 220) {
      return {true, e};
    }
    i = e;
  }
  return {};
}

std::string expand_replacement(std::string_view replacement, const core::Regex& regex,
                               const core::RegexMatch& match) {
  auto insert_group = [&](std::string& out, std::string_view ref) {
    std::optional<std::size_t> number;
    // A reference made only of digits is a group number, anything else a group name: "$1a" asks
    // for a group named 1a, while "${1}a" is group 1 followed by an a.
    if (ref.find_first_not_of("0123456789") == std::string_view::npos) {
      std::size_t n = 0;
      for (char d : ref) {
        n = n * 10 + static_cast<std::size_t>(d - '0');
        if (n > match.group_count()) break;  // beyond every group; also stops overflow
      }
      number = n;
    } else {
      number = regex.group_number(ref);
    }
    // A reference to a group that does not exist or took no part in the match adds nothing.
    if (number && match.has_group(*number)) out += match.group(*number);
  };

  std::string out;
  for (std::size_t i = 0; i < replacement.size();) {
    const char c = replacement[i];
    // A dollar sign at the very end has nothing to refer to and is copied as it is.
    if (c != '$' || i + 1 == replacement.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = replacement[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (next == '{') {
      const std::size_t close = replacement.find('}', i + 2);
      const std::string_view name =
          close == std::string_view::npos ? std::string_view() : replacement.substr(i + 2, close - i - 2);
      bool valid = !name.empty();
      for (char n : name) valid = valid && is_name_char(n);
      // With no closing brace, or an empty or odd name, only the dollar sign is copied; the scan
      // goes on at the brace, so "${a b}" comes out unchanged.
      if (!valid) {
        out += '$';
        ++i;
        continue;
      }
      insert_group(out, name);
      i = close + 1;
    } else if (is_name_char(next)) {
      std::size_t end = i + 1;
      while (end < replacement.size() && is_name_char(replacement[end])) ++end;
      insert_group(out, replacement.substr(i + 1, end - i - 1));
      i = end;
    } else {
      out += '$';
      ++i;
    }
  }
  return out;
}

std::string clean_for_speech(std::string_view input) {
  const std::string decoded = core::decode_lossy(input);
  // The stripped characters are all ASCII, so going byte by byte cannot cut a multi-byte
  // character. Trimming comes afterwards because stripping can expose white space: "# Title"
  // leaves " Title" first.
  std::string stripped;
  stripped.reserve(decoded.size());
  for (char c : decoded)
    if (std::string_view("*#_`|~").find(c) == std::string_view::npos) stripped += c;
  std::string text(core::trim(stripped));

  // These run before the pack's rules, so a pack pattern meets their output: "shalom" has already
  // become "Shah-lome".
  for (const auto& rule : kBuiltInRules) apply_rule(text, rule.pattern, rule.replacement);

  const core::Json pack = workspace::pack();
  if (const auto* rules = at_pointer(pack, "pronunciationRules"); rules && rules->is_array()) {
    for (const auto& rule : *rules) {
      if (!rule.is_object()) continue;
      auto pattern = rule.find("pattern");
      auto replacement = rule.find("replacement");
      // An incomplete or wrongly typed rule is skipped on its own, and the rest still apply.
      if (pattern == rule.end() || replacement == rule.end() || !pattern->is_string() || !replacement->is_string())
        continue;
      apply_rule(text, pattern->get<std::string>(), replacement->get_ref<const std::string&>());
    }
  }

  const core::Json pack_again = workspace::pack();
  if (const auto* words = at_pointer(pack_again, "pronunciations"); words && words->is_object()) {
    for (const auto& [name, spoken] : words->items()) {
      if (!spoken.is_string()) continue;
      // The name is matched literally, but the spoken form is still expanded, so a dollar sign in
      // it has to be written as "$$".
      apply_rule(text, literal_pattern(name), spoken.get_ref<const std::string&>());
    }
  }
  return text;
}

}  // namespace zun_core
