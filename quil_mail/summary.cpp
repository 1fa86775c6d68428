/*
 * Summarises a mail thread or drafts a reply to it with a model from the local Ollama service.
 * summarize_or_draft checks the mode, reads and masks the thread, asks Ollama for its models,
 * picks one with local_model_name, then posts a single chat request and masks the answer. Each
 * step ends the work on failure, so no mail text is sent before a suitable model has been found.
 */
#include "quil_mail/summary.h"

#include <algorithm>

#include "core/text.h"
#include "quil_mail/ollama.h"
#include "quil_mail/pages.h"
#include "quil_mail/redact.h"
#include "quil_mail/settings.h"
#include "quil_mail/threads.h"
#include "workspace/workspace.h"

namespace quil_mail {
namespace {

using core::member;

bool non_empty_text(const core::Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// A request to the local Ollama service; its failures in the words of the step.
core::Result<core::Json> ollama(const std::string& method, const std::string& path, const std::string& body,
                                std::chrono::milliseconds timeout, const char* unreachable, const char* invalid) {
  const auto s = settings();
  auto answer = ollama_request({.url = s->ollama_base + path, .method = method, .body = body, .timeout = timeout,
                                .max_answer = s->max_ollama_answer});
  // The same two kinds of failure occur in both calls, so the caller passes the text for each;
  // agent_text then puts the agent's name in.
  if (!answer)
    return core::fail(workspace::agent_text(answer.error() == OllamaFailure::invalid ? invalid : unreachable));
  return std::move(*answer);
}

}  // namespace

std::optional<std::string> local_model_name(const core::Json& tags) {
  const auto& models = member(tags, "models");
  if (!models.is_array()) return std::nullopt;
  for (const auto& entry : models) {
    if (non_empty_text(member(entry, "remote_host")) || non_empty_text(member(entry, "remote_model"))) continue;
    const auto& name = member(entry, "name");
    if (!name.is_string()) continue;
    static constexpr std::string_view kNotForMail[] = {"cloud", "embed", "nomic", "bge"};
    // Only the comparison uses lower case; the name is returned as listed, since the chat request
    // must name the model that way. "Nomic-Embed-Text", for example, is skipped because it
    // contains "embed".
    const std::string lower = core::ascii_lower(name.get_ref<const std::string&>());
    if (std::any_of(std::begin(kNotForMail), std::end(kNotForMail),
                    [&](std::string_view word) { return lower.find(word) != std::string::npos; }))
      continue;
    return name.get<std::string>();
  }
  return std::nullopt;
}

std::string thread_text(const std::vector<MailBody>& thread) {
  std::string out;
  for (std::size_t i = 0; i < thread.size(); ++i) {
    if (i > 0) out += "\n\n--- NEXT MESSAGE ---\n\n";
    const auto& b = thread[i];
    out += "From: " + b.message.from + "\nSubject: " + b.message.subject + "\nDate: " + b.message.date + "\n\n" + b.body;
  }
  return out;
}

core::Result<std::string> summarize_or_draft(std::string_view provider, std::string_view account, std::string_view id,
                                             std::string_view mode) {
  // An unknown mode leaves this null and is refused before the thread is read or Ollama is
  // contacted.
  const char* instruction = mode == "draft" ? kDraftInstruction : mode == "summarize" ? kSummaryInstruction : nullptr;
  if (!instruction) return core::fail(workspace::agent_text(kUnknownAgentAction));
  const auto thread = TRY(read_thread(provider, account, id));
  // Masking comes before the prompt is shortened, so it works on whole messages and not on one cut
  // in the middle.
  const std::string text = redact_mail_text(thread_text(thread));

  const auto s = settings();
  const auto tags = TRY(ollama("GET", "/api/tags", "", s->ollama_tags_timeout, kAgentUnavailable, kModelListInvalid));
  const auto model = local_model_name(tags);
  if (!model) return core::fail(workspace::agent_text(kNoLocalModel));

  core::OrderedJson chat = core::OrderedJson::object();
  chat["model"] = *model;
  chat["stream"] = false;
  chat["think"] = false;
  // The instruction travels as the system message, apart from the mail text, and does not count
  // towards kPromptScalars. The limit counts Unicode scalars, not bytes, so the cut cannot split a
  // multi-byte character.
  chat["messages"] = core::OrderedJson::array(
      {{{"role", "system"}, {"content", instruction}},
       {{"role", "user"}, {"content", std::string(core::last_scalars(text, kPromptScalars))}}});
  chat["options"] = {{"temperature", 0.3}, {"num_predict", 700}};
  const auto answer = TRY(ollama("POST", "/api/chat", core::dump_compact(chat), s->ollama_chat_timeout,
                                 kAgentUnfinished, kAgentAnswerInvalid));

  const auto& content = member(member(answer, "message"), "content");
  // An answer with no text content, or with nothing but blanks, is reported as empty and not
  // returned as a success.
  if (!content.is_string() || core::is_blank(content.get_ref<const std::string&>()))
    return core::fail(workspace::agent_text(kAgentEmpty));
  return redact_mail_text(core::trim(content.get_ref<const std::string&>()));
}

}  // namespace quil_mail
