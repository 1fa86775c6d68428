#include "quil_mail/html.h"

#include <cstdint>
#include <optional>

#include "core/regex.h"
#include "core/text.h"
#include "quil_mail/fixed_pattern.h"

namespace quil_mail {
namespace {

struct Patterns {
  core::Regex hidden_open;   // the start of <script ...>, <style ...>, <head ...>
  core::Regex hidden_close;  // </script>, </style>, </head>
  core::Regex line_break;
  core::Regex entity;
};

const Patterns& patterns() {
  static const Patterns p{
      fixed_pattern("(?i)<(script|style|head)\\b"),
      fixed_pattern("(?i)</(script|style|head)\\s*>"),
      fixed_pattern("(?i)<(?:br\\s*/?|/p|/div|/tr|/li|/h[1-6])\\s*>"),
      fixed_pattern("&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos|nbsp);"),
  };
  return p;
}

// Opening tag, as few characters as possible, then the nearest closing tag (the names need not
// agree). The opening tag ends at its first '>'. Once an opening has no '>' or no closing tag
// after it, no later one has either, so the scan stops there instead of retrying.
std::string drop_hidden_elements(const Patterns& p, const core::Utf8Subject& subject) {
  const std::string& text = subject.text();
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    auto open = p.hidden_open.find(subject, search);
    if (!open || !*open) break;
    const std::size_t gt = text.find('>', (*open)->end());
    if (gt == std::string::npos) break;
    auto close = p.hidden_close.find(subject, gt + 1);
    if (!close || !*close) break;
    out.append(text, copied, (*open)->begin() - copied);
    copied = search = (*close)->end();
  }
  out.append(text, copied);
  return out;
}

// Every '<' up to the next '>' goes; a '<' with no '>' after it stays, as does the rest.
std::string drop_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos) break;
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(text, at, lt - at);
    at = gt + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// The code point of "#123" or "#x1F", or nullopt when it does not fit in 32 bits.
std::optional<std::uint32_t> code_point(std::string_view digits, unsigned base) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = value * base + d;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string decode_reference(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  const bool hex = name.starts_with("#x");
  auto value = code_point(name.substr(hex ? 2 : 1), hex ? 16 : 10);
  if (!value || (*value >= 0xD800 && *value <= 0xDFFF) || *value > 0x10FFFF) return "";
  std::string out;
  core::append_utf8(out, static_cast<char32_t>(*value));
  return out;
}

std::string decode_valid(const Patterns& p, core::Utf8Subject text) {
  auto replaced =
      p.entity.replace_all(text, [](const core::RegexMatch& m) { return decode_reference(m.group(1)); });
  if (!replaced) return std::move(text).take();
  return std::move(replaced->text).take();
}

}  // namespace

std::string decode_entities(std::string_view text) { return decode_valid(patterns(), core::Utf8Subject(text)); }

std::string html_text(std::string_view html) {
  const Patterns& p = patterns();
  core::Utf8Subject text(drop_hidden_elements(p, core::Utf8Subject(html)));
  if (auto replaced = p.line_break.replace_all(text, [](const core::RegexMatch&) { return "\n"; }))
    text = std::move(replaced->text);
  // Cutting out whole tags at ASCII '<' and '>' keeps the text UTF-8.
  return decode_valid(p, core::Utf8Subject(drop_tags(text.text())));
}

}  // namespace quil_mail
