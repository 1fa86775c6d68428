/*
 * Turns a conversation excerpt and an instruction into reply text through the Ollama service.
 * local_draft checks sizes, redacts the input, lets draft_model pick from the installed models,
 * confirms the pick with a second local_model check on its details, and only then sends the
 * conversation. A step that fails stops the draft with its own error, so a model that failed a
 * check does not get the conversation. The answer is redacted and shortened on the way back.
 */
#include "imessage/draft.h"

#include <algorithm>
#include <numeric>

#include "core/text.h"
#include "imessage/settings.h"
#include "quil_mail/ollama.h"
#include "quil_mail/pages.h"
#include "quil_mail/redact.h"
#include "workspace/workspace.h"

namespace imessage {
namespace {

using core::member;

// Matching is case-sensitive and covers the listed versions only: "llama3.3:70b" and "Qwen3:8b" do
// not qualify.
constexpr std::string_view kPrefixes[] = {"qwen3:", "qwen2.5:", "llama3.2:", "llama3.1:", "gemma3:", "mistral:"};

// A value of another type, such as 5 or false, counts as present and so disqualifies the model.
bool absent_or_empty(const core::Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A request to the local Ollama service; its failures in the words of the step.
core::Result<core::Json> ollama(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& failed, const std::string& invalid) {
  const auto s = settings();
  auto answer = quil_mail::ollama_request({.url = s->ollama_base + path, .method = method, .body = body,
                                           .timeout = s->ollama_timeout, .max_answer = s->max_ollama_answer});
  // Only an unusable answer gets the invalid text; other failures, such as no connection or an
  // error status, get the failed text.
  if (!answer) return core::fail(answer.error() == quil_mail::OllamaFailure::invalid ? invalid : failed);
  return std::move(*answer);
}

}  // namespace

bool local_model(const core::Json& entry) {
  return absent_or_empty(member(entry, "remote_host")) && absent_or_empty(member(entry, "remote_model")) &&
         member(member(entry, "details"), "format") == "gguf";
}

std::optional<std::string> draft_model(const core::Json& tags) {
  const auto& models = member(tags, "models");
  if (!models.is_array()) return std::nullopt;
  for (const auto& entry : models) {
    const auto& name = member(entry, "name");
    if (!local_model(entry) || !name.is_string()) continue;
    const std::string& text = name.get_ref<const std::string&>();
    const bool family = std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                                    [&](std::string_view prefix) { return text.starts_with(prefix); });
    // A name with "cloud" anywhere is refused even if its fields look local. Among the rest, the
    // order of the service's list decides.
    if (family && text.find("cloud") == std::string::npos) return text;
  }
  return std::nullopt;
}

core::Result<std::string> local_draft(const std::vector<std::string>& context, const std::string& instruction) {
  const std::size_t context_bytes = std::accumulate(context.begin(), context.end(), std::size_t{0},
                                                    [](std::size_t n, const std::string& item) { return n + item.size(); });
  // Sizes are in bytes before redaction, and a value equal to its limit passes.
  if (context.size() > kMaxContextItems || context_bytes > kMaxContextBytes || instruction.size() > kMaxInstructionBytes)
    return core::fail(kShorterConversation);

  core::OrderedJson request = core::OrderedJson::object();
  request["conversation"] = core::OrderedJson::array();
  for (const auto& item : context) request["conversation"].push_back(quil_mail::redact_mail_text(item));
  request["draftRequest"] = quil_mail::redact_mail_text(instruction);

  const auto tags = TRY(ollama("GET", "/api/tags", "", workspace::agent_text(kStartOllama), kInvalidModelList));
  const auto model = draft_model(tags);
  if (!model) return core::fail(kNoEligibleModel);

  const auto details = TRY(ollama("POST", "/api/show", core::dump_compact(core::Json{{"model", *model}}), kCannotVerify,
                                  kInvalidModelDetails));
  // The dot is part of one flat key, so an architecture inside a nested general object does not
  // count.
  if (!local_model(details) || !member(member(details, "model_info"), "general.architecture").is_string())
    return core::fail(workspace::agent_text(kWeightsUnproven));

  core::OrderedJson chat = core::OrderedJson::object();
  chat["model"] = *model;
  chat["stream"] = false;
  chat["think"] = false;
  chat["keep_alive"] = "90s";
  // The excerpt travels as JSON text in the user message, apart from the system instruction, so
  // its quotes and line breaks cannot disturb the structure.
  chat["messages"] = core::OrderedJson::array({{{"role", "system"}, {"content", kDraftInstruction}},
                                               {{"role", "user"}, {"content", core::dump_compact(request)}}});
  chat["options"] = {{"num_ctx", 4096}, {"num_predict", 300}, {"temperature", 0.4}};
  const auto answer = TRY(ollama("POST", "/api/chat", core::dump_compact(chat), kCannotDraft, kInvalidDraft));

  const auto& message = member(answer, "message");
  const auto& content = member(message, "content");
  const std::string draft(content.is_string() ? core::trim(content.get_ref<const std::string&>()) : std::string_view());
  const auto& tool_calls = member(message, "tool_calls");
  // Text that comes with a tool call is refused too, while an empty tool_calls list is fine.
  // Content that was not a string is an empty draft by now.
  if (draft.empty() || (tool_calls.is_array() && !tool_calls.empty())) return core::fail(kNoPlainDraft);
  // Redaction comes first, as a cut through a card number or code could leave a part that is no
  // longer recognised.
  return std::string(core::cut_scalars(quil_mail::redact_mail_text(draft), kMaxDraftScalars));
}

}  // namespace imessage
