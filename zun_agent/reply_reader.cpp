/*
 * Turns a streamed answer's JSON lines into reply text, speech pieces and tool-call records.
 * take() hands message text to add_text() and each entry of the call list to add_call(), and the
 * hooks run before it returns. State grows over the reader's life and nothing resets it, so a
 * reader holds one answer.
 */
#include "zun_agent/reply_reader.h"

#include "core/text.h"
#include "zun_core/speech_text.h"

namespace zun_agent {
namespace {

using core::Json;
using core::find_member;

}  // namespace

bool ReplyReader::take(std::string_view line) {
  if (hooks_.stopped && hooks_.stopped()) {
    cancelled_ = true;
    return false;
  }
  if (!core::is_valid_utf8(line)) return false;
  auto parsed = core::parse_strict(line);
  if (!parsed || !parsed->is_object()) return true;
  if (const Json* message = find_member(*parsed, "message")) {
    const Json* content = find_member(*message, "content");
    if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
      add_text(content->get<std::string>());
    if (const Json* calls = find_member(*message, "tool_calls"); calls && calls->is_array())
      for (const auto& call : *calls) add_call(call);
  }
  // Comes last because the move empties the parsed line that the message was read from.
  if (const Json* done = find_member(*parsed, "done"); done && done->is_boolean() && done->get<bool>())
    final_line_ = std::move(*parsed);
  return true;
}

void ReplyReader::add_text(const std::string& piece) {
  reply_ += piece;
  pending_ += piece;
  if (hooks_.on_text) hooks_.on_text(piece);
  // The flag is worked out anew on each pass: once a piece is cut, the rest of the same text
  // follows the later-piece rule.
  for (auto cut = zun_core::next_sentence(pending_, pieces_ == 0); cut.found;
       cut = zun_core::next_sentence(pending_, pieces_ == 0)) {
    if (hooks_.on_piece) hooks_.on_piece(pending_.substr(0, cut.end));
    pending_ = std::string(core::trim_start(std::string_view(pending_).substr(cut.end)));
    ++pieces_;
  }
}

void ReplyReader::add_call(const Json& call) {
  const Json* function = find_member(call, "function");
  if (!function) return;
  const Json* name = find_member(*function, "name");
  const Json* arguments = find_member(*function, "arguments");
  core::OrderedJson record = core::OrderedJson::object();
  record["name"] = name ? core::to_ordered(*name) : core::OrderedJson(nullptr);
  record["arguments"] = arguments ? core::to_ordered(*arguments) : core::OrderedJson(nullptr);
  tool_calls_.push_back(std::move(record));
}

}  // namespace zun_agent
