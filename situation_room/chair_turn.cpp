#include "situation_room/chair_turn.h"

#include "core/http.h"
#include "core/text.h"
#include "workspace/workspace.h"

namespace situation_room {
namespace {

using core::find_member;

core::OrderedJson string_array_schema() {
  return {{"type", "array"}, {"items", {{"type", "string"}}}};
}

core::OrderedJson output_schema(bool recap) {
  core::OrderedJson schema = core::OrderedJson::object();
  schema["type"] = "object";
  schema["properties"]["text"] = {{"type", "string"}};
  if (recap) {
    core::OrderedJson inner = core::OrderedJson::object();
    inner["type"] = "object";
    for (const char* name : {"decisions", "owners", "open", "disagreements"})
      inner["properties"][name] = string_array_schema();
    inner["required"] = {"decisions", "owners", "open", "disagreements"};
    inner["additionalProperties"] = false;
    schema["properties"]["recap"] = std::move(inner);
    schema["required"] = {"text", "recap"};
  } else {
    schema["properties"]["nextSeat"] = {{"enum", {"dot", "claude", "you", nullptr}}};
    schema["required"] = {"text", "nextSeat"};
  }
  schema["additionalProperties"] = false;
  return schema;
}

bool is_string_array(const core::Json* value) {
  if (!value || !value->is_array()) return false;
  for (const auto& element : *value)
    if (!element.is_string()) return false;
  return true;
}

std::string persona_text(const core::Json& zun, const std::string& name, const ChairServices& services) {
  if (const auto* persona = find_member(zun, "persona"); persona && persona->is_string()) {
    const auto& text = persona->get_ref<const std::string&>();
    if (!core::is_blank(text)) return std::string(core::cut_scalars(text, kMaxPersonaScalars));
  }
  return fallback_persona(name, services.persona ? services.persona() : core::Json(nullptr));
}

std::optional<std::string> chair_model(const core::Json& status) {
  const auto* ollama = find_member(status, "ollama");
  const auto* model = ollama ? find_member(*ollama, "model") : nullptr;
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) return std::nullopt;
  return model->get<std::string>();
}

}  // namespace

std::vector<std::string> chair_strings(const core::Json& value, std::size_t n) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (out.size() == n) break;
    if (element.is_string())
      out.emplace_back(core::cut_scalars(element.get_ref<const std::string&>(), kMaxSafeLineScalars));
  }
  return out;
}

core::OrderedJson chair_request_body(const std::string& model, const std::string& system,
                                     const std::vector<ChatMessage>& transcript, bool recap) {
  core::OrderedJson messages = core::OrderedJson::array();
  messages.push_back({{"role", "system"}, {"content", system}});
  for (const auto& m : transcript) messages.push_back({{"role", m.role}, {"content", m.content}});
  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = false;
  body["think"] = false;
  body["keep_alive"] = "90s";
  body["options"] = {{"num_ctx", 8192}, {"num_predict", recap ? 1200 : 350}, {"temperature", recap ? 0.3 : 0.4}};
  body["format"] = output_schema(recap);
  return body;
}

core::Result<core::Json> read_chair_answer(std::string_view body, bool recap) {
  auto answer = core::parse_strict(body);
  if (!answer) return core::fail(kChairUnreadableResponse);
  const auto* message = find_member(*answer, "message");
  const auto* content = message ? find_member(*message, "content") : nullptr;
  if (!content || !content->is_string()) return core::fail(kChairNoText);

  auto said = core::parse_strict(content->get_ref<const std::string&>());
  if (!said) return core::fail(recap ? kRecapNotJson : kChairUnreadableTurn);
  const auto* text = find_member(*said, "text");
  const bool has_text = text && text->is_string();
  if (!recap) {
    if (!has_text) return core::fail(kChairNoSpokenTurn);
    return std::move(*said);
  }
  const auto* summary = find_member(*said, "recap");
  const bool complete = has_text && summary && is_string_array(find_member(*summary, "decisions")) &&
                        is_string_array(find_member(*summary, "owners")) &&
                        is_string_array(find_member(*summary, "open"));
  if (!complete) return core::fail(kRecapIncomplete);
  return std::move(*said);
}

core::Result<core::Json> chair_turn(const ChairRequest& request, const ChairServices& services) {
  const auto transcript = TRY(sanitized_transcript(request.transcript));
  ChairContext context;
  context.name = workspace::agent_name();
  context.persona = persona_text(request.zun, context.name, services);
  if (const auto* memory = find_member(request.zun, "memory")) context.memory = chair_strings(*memory, kMaxMemoryItems);
  if (const auto* live = find_member(request.zun, "live")) context.live = chair_strings(*live, kMaxLiveItems);
  context.pronoun = pronoun_line();
  const std::string system = chair_system(request.mode, request.recap, request.question, context);

  const auto status = TRY(services.agent_status());
  const auto model = chair_model(status);
  if (!model) return core::fail(kNoChairModel);

  const auto response = core::http_send({
      .method = "POST",
      .url = services.ollama_base + "/api/chat",
      .headers = {{"Content-Type", "application/json"}},
      .body = core::dump_compact(chair_request_body(*model, system, transcript, request.recap)),
      .timeout = services.timeout,
      .follow_redirects = false,
      .max_body = kMaxChairAnswerBytes,
      .ca_file = std::nullopt,
  });
  if (!response || response->status >= 400) return core::fail(kChairCouldNotAnswer);
  return read_chair_answer(response->body, request.recap);
}

}  // namespace situation_room
