#include "helpers/pendrel/item_text.h"

#include <algorithm>

namespace pendrel {
namespace {

// One physical line: [begin, end) without its line break, `next` past it.
struct Line {
  std::string_view text;
  std::size_t begin;
  std::size_t next;
};

template <class F>
void each_line(std::string_view text, F f) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    std::string_view line = text.substr(at, (feed == std::string_view::npos ? text.size() : feed) - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(Line{line, at, next})) return;
    at = next;
  }
}

bool continues(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "BEGIN:NAME" or "END:NAME" in any case: the name in upper case; empty for any other line.
std::string tag(std::string_view line, std::string_view keyword) {
  if (line.size() <= keyword.size()) return {};
  for (std::size_t i = 0; i < keyword.size(); ++i)
    if (upper(line[i]) != keyword[i]) return {};
  std::string name;
  for (char c : line.substr(keyword.size()))
    if (c != ' ' && c != '\t') name.push_back(upper(c));
  return name;
}

}  // namespace

std::string drop_blank_folds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t blank_from = std::string_view::npos;  // the first of the blank lines just read
  each_line(text, [&](const Line& line) {
    if (line.text.empty()) {
      if (blank_from == std::string_view::npos) blank_from = line.begin;
      return true;
    }
    // Blank lines before a continuation line are folding; before anything else they stay.
    if (blank_from != std::string_view::npos && !continues(line.text))
      out.append(text.substr(blank_from, line.begin - blank_from));
    blank_from = std::string_view::npos;
    out.append(text.substr(line.begin, line.next - line.begin));
    return true;
  });
  if (blank_from != std::string_view::npos) out.append(text.substr(blank_from));
  return out;
}

bool nesting_ok(std::string_view text) {
  int depth = 0;
  bool ok = true;
  each_line(text, [&](const Line& line) {
    if (!tag(line.text, "BEGIN:").empty()) {
      ok = ++depth <= kMaxNesting;
    } else if (!tag(line.text, "END:").empty()) {
      depth = std::max(0, depth - 1);
    }
    return ok;
  });
  return ok;
}

std::vector<Span> event_spans(std::string_view text) {
  std::vector<Span> out;
  std::vector<std::string> open;  // the names of the components around the line
  std::size_t event_begin = 0;
  each_line(text, [&](const Line& line) {
    if (std::string name = tag(line.text, "BEGIN:"); !name.empty()) {
      if (name == "VEVENT" && open.size() == 1 && open.front() == "VCALENDAR") event_begin = line.begin;
      open.push_back(std::move(name));
    } else if (std::string name = tag(line.text, "END:"); !name.empty() && !open.empty() && open.back() == name) {
      open.pop_back();
      if (name == "VEVENT" && open.size() == 1 && open.front() == "VCALENDAR") out.push_back({event_begin, line.next});
    }
    return true;
  });
  return out;
}

}  // namespace pendrel
