#pragma once
// Glob patterns over window and web view labels (plain ASCII, matched byte by byte):
//   *      any run of characters, also none
//   ?      exactly one character
//   [abc]  one of the listed characters; ranges as [a-z]; [!...] negates; a "]" right after
//          "[" or "[!" is a literal, and so is a "-" first or last in the brackets
// There is no escape character: write [*], [?] or [[] for a literal *, ? or [.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace config {

class GlobPattern {
 public:
  // Fails on an unclosed "[" and on a reversed range such as [z-a].
  static core::Result<GlobPattern> parse(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

  friend bool operator==(const GlobPattern& a, const GlobPattern& b) {
    return a.text_ == b.text_;
  }

 private:
  struct Range {
    char first;
    char last;
  };
  struct Token {
    enum class Kind { literal, any_char, any_run, set };
    explicit Token(Kind k) : kind(k) {}
    Kind kind;
    char c = 0;                 // literal
    bool negated = false;       // set
    std::vector<Range> ranges;  // set
  };
  static bool token_accepts(const Token& t, char c);

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace config
