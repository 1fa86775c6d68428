// The send program carries text, handles and chat ids from the database and the user into
// AppleScript. Read back with a decoder of AppleScript string literals, every inserted value
// must come out exactly as it went in, and nothing of it may end up outside its literal
// (so `" & (do shell script "x") & "` stays text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imessage/send.h"

namespace {

// The literal at the front of `s` (which must start with a double quote), decoded; `s` moves past it.
std::optional<std::string> take_literal(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\n' || c == '\r') return std::nullopt;  // a raw line break would end the statement
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      switch (s[i]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return std::nullopt;
      }
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

bool take(std::string_view& s, std::string_view fixed) {
  if (!s.starts_with(fixed)) return false;
  s.remove_prefix(fixed.size());
  return true;
}

std::vector<std::string> lines_of(std::string_view program) {
  std::vector<std::string> out(1);
  for (char c : program) {
    if (c == '\n') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1f) parts.emplace_back();
    else parts.back() += static_cast<char>(data[i]);
  }
  if (parts.size() < 4) return 0;
  const std::string text = parts.back();
  const std::vector<std::string> participants(parts.begin() + 3, parts.end() - 1);
  auto target = imessage::send_target(parts[0], parts[1], parts[2], participants);
  if (!target) return 0;
  const auto lines = lines_of(imessage::send_script(*target, text));
  if (lines.front() != "tell application \"Messages\"" || lines.back() != "end tell") std::abort();

  if (const auto* direct = std::get_if<imessage::DirectTarget>(&*target)) {
    if (lines.size() != 8) std::abort();
    for (std::size_t i : {2u, 5u}) {
      std::string_view line = lines[i];
      if (!take(line, "send ")) std::abort();
      auto t = take_literal(line);
      if (!t || *t != text || !take(line, " to participant ")) std::abort();
      auto handle = take_literal(line);
      const std::string account = i == 2 ? "iMessage" : "SMS";
      if (!handle || *handle != direct->handle ||
          line != " of account (1st account whose service type = " + account + ")")
        std::abort();
    }
  } else {
    const auto& group = std::get<imessage::GroupTarget>(*target);
    if (lines.size() != 9) std::abort();
    std::string_view line = lines[2];
    if (!take(line, "repeat with candidateID in {")) std::abort();
    for (std::size_t i = 0; i < group.candidates.size(); ++i) {
      if (i > 0 && !take(line, ", ")) std::abort();
      auto candidate = take_literal(line);
      if (!candidate || *candidate != group.candidates[i]) std::abort();
    }
    if (line != "}") std::abort();
    line = lines[7];
    if (!take(line, "send ")) std::abort();
    auto t = take_literal(line);
    if (!t || *t != text || line != " to chat id targetID") std::abort();
  }
  return 0;
}
