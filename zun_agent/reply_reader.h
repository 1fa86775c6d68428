#pragma once
// The reading of a streamed chat answer, one JSON line at a time: the reply text, the pieces
// cut from it for speech, the model's tool calls and its last "done" line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zun_agent {

class ReplyReader {
 public:
  struct Hooks {
    // True once the turn is to stop (the speech generation changed); checked first per line.
    std::function<bool()> stopped;
    // Each non-empty piece of reply text, as the model sent it.
    std::function<void(std::string_view delta)> on_text;
    // Each piece cut for speech; the first may end at a comma, colon, semicolon or dash.
    std::function<void(std::string piece)> on_piece;
  };

  explicit ReplyReader(Hooks hooks) : hooks_(std::move(hooks)) {}

  // False ends the reading: the turn was stopped (cancelled()), or the line is not UTF-8. A
  // line that is not a JSON object is skipped.
  bool take(std::string_view line);

  const std::string& reply() const { return reply_; }
  // Text after the last piece cut, not handed over yet.
  const std::string& pending() const { return pending_; }
  bool cancelled() const { return cancelled_; }
  std::size_t pieces() const { return pieces_; }
  // [{name, arguments}] in the order the calls came.
  const core::OrderedJson& tool_calls() const { return tool_calls_; }
  // The last line whose "done" is true, or an empty object.
  const core::Json& final_line() const { return final_line_; }

 private:
  void add_text(const std::string& piece);
  void add_call(const core::Json& call);

  Hooks hooks_;
  std::string reply_;
  std::string pending_;
  std::size_t pieces_ = 0;
  core::OrderedJson tool_calls_ = core::OrderedJson::array();
  core::Json final_line_ = core::Json::object();
  bool cancelled_ = false;
};

}  // namespace zun_agent
