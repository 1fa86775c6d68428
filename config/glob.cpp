/*
 * Turns a pattern into a flat list of tokens once, then matches texts against that list without
 * reading the pattern text again. The matcher walks tokens and text with two indices and asks a
 * helper about single-character tokens, while runs are handled in the walk itself. Matching
 * changes nothing in the pattern.
 */
#include "config/glob.h"

#include <fmt/format.h>

namespace config {

core::Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  GlobPattern g;
  g.text_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::Kind::any_run) {
        g.tokens_.emplace_back(Token::Kind::any_run);
      }
    } else if (c == '?') {
      g.tokens_.emplace_back(Token::Kind::any_char);
    } else if (c == '[') {
      Token t(Token::Kind::set);
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A "]" at this position does not close the set, so "[]" ends up unclosed and fails.
      const std::size_t body = j;
      bool closed = false;
      while (j < pattern.size()) {
        const char first = pattern[j];
        if (first == ']' && j > body) {
          closed = true;
          break;
        }
        // A "-" makes a range only when a character other than "]" follows it, so "[a-]" yields
        // two single entries, "a" and "-".
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          const char last = pattern[j + 2];
          // Bytes are compared unsigned, here and in token_accepts, so the order does not depend
          // on whether char is signed.
          if (static_cast<unsigned char>(last) < static_cast<unsigned char>(first)) {
            return core::fail(fmt::format("reversed range in glob pattern \"{}\"", pattern));
          }
          t.ranges.push_back({first, last});
          j += 3;
        } else {
          t.ranges.push_back({first, first});
          ++j;
        }
      }
      if (!closed) {
        return core::fail(fmt::format("unclosed \"[\" in glob pattern \"{}\"", pattern));
      }
      g.tokens_.push_back(std::move(t));
      i = j;  // the closing "]"
    } else {
      Token t(Token::Kind::literal);
      t.c = c;
      g.tokens_.push_back(std::move(t));
    }
  }
  return g;
}

bool GlobPattern::token_accepts(const Token& t, char c) {
  switch (t.kind) {
    case Token::Kind::literal:
      return t.c == c;
    case Token::Kind::any_char:
      return true;
    case Token::Kind::set: {
      const auto u = static_cast<unsigned char>(c);
      bool in = false;
      for (const Range& r : t.ranges) {
        if (u >= static_cast<unsigned char>(r.first) && u <= static_cast<unsigned char>(r.last)) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    // Runs never get here from matches, which handles them before it asks.
    case Token::Kind::any_run:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  // Every token but "*" takes exactly one character, so remembering only the last "*" is
  // enough: on a mismatch, let that star take one more character and retry.
  std::size_t ti = 0;
  std::size_t si = 0;
  std::size_t star_ti = std::string_view::npos;
  std::size_t star_si = 0;
  while (si < text.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::any_run) {
      star_ti = ti++;
      star_si = si;
    } else if (ti < tokens_.size() && token_accepts(tokens_[ti], text[si])) {
      ++ti;
      ++si;
    } else if (star_ti != std::string_view::npos) {
      // With "*-view" against "a-b-view", the "-" at index 1 fits but "b" is not "v", so the star
      // grows step by step to "a-b" and the match goes on from index 3.
      ti = star_ti + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::any_run) ++ti;
  // Tokens left over mean the text was too short: "pane-*" against "pane" still needs its "-".
  return ti == tokens_.size();
}

}  // namespace config
