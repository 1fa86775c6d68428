#pragma once
// Reading one line of the headless page's input, done on the reader thread so that the main
// thread only routes. Internal to shell/headless.
//
// A plain call ({"id":<integer or plain string>,"cmd":..., with "args", "webview" and
// "origin" as the protocol allows, each once}) is read in one pass: its id is kept as the
// line's own bytes and only "args" goes through the JSON reader. Every other line (an asset
// request, a refusal, an id or name with escapes) is read whole, and the main thread then
// checks it step by step, so that its answer is the one the protocol documents.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/result.h"

namespace shell::headless {

struct Call {
  std::string id;  // the id's own JSON text
  std::string cmd;
  core::Json args;  // an empty object when the line has none
  std::optional<std::string> webview;  // non-empty when present
  std::optional<std::string> origin;   // non-empty when present
};

struct Line {
  core::Result<core::Json> parsed;
  std::string id_text;  // the id's own JSON text, or "null"
};

// A line past the length limit, answered once.
struct TooLong {};

using Request = std::variant<Call, Line, TooLong>;

// The line as a plain call, or nothing when it is not one.
std::optional<Call> read_call(std::string_view line);

// The line as the main thread handles it: a Call when read_call takes it, else a Line.
Request read_request(std::string_view line);

// The JSON text of the member `key` of the object `json`, which has parsed (so its keys are
// unique); empty when there is none.
std::string_view member_text(std::string_view json, std::string_view key);

}  // namespace shell::headless
