/*
 * Runs one chat turn from start to end on the calling thread. The checks come first and each can
 * end the turn: the microphone claim, the service, the model, then the image check. After them the
 * request body is built and the speech pipe is started if speech was asked for. The streamed reply
 * passes through a ReplyReader, which feeds token events and the pipe through callbacks. The pipe
 * is finished before the result is put together, so its report can go into the timings. The voice
 * generation number, read before the request, ties the reader and the pipe to the same stop
 * signal.
 */
#include "zun_agent/chat.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "core/http.h"
#include "core/text.h"
#include "core/time.h"
#include "voice/kokoro.h"
#include "voice/microphone.h"
#include "voice/pipeline.h"
#include "workspace/workspace.h"
#include "zun_agent/ollama.h"
#include "zun_agent/reply_reader.h"
#include "zun_core/folders.h"
#include "zun_core/settings.h"

namespace zun_agent {
namespace {

using core::Json;
using core::OrderedJson;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using core::find_member;

// Limits the reachability probe that a capabilitiesOnly call makes in place of starting the
// service.
constexpr std::chrono::milliseconds kProbe = 2s;
constexpr std::chrono::milliseconds kShow = 5s;
// The longest of the three timeouts, since this request stays open while the model writes its
// reply.
constexpr std::chrono::milliseconds kChat = 180s;
// Used when numPredict is missing or is not a non-negative integer.
constexpr int kDefaultNumPredict = 260;

// These texts go through workspace::agent_text before they are returned, except kShowNotJson,
// which is returned as it stands.
constexpr const char* kDownForCapabilities =
    "ollama-down: Start your local Ollama brain in Settings \u2192 your agent. No screenshot was sent.";
constexpr const char* kNoModel =
    "model-missing: No local model installed. Tap \u201cGet a brain\u201d in Settings \u2192 your agent.";
constexpr const char* kShowFailed =
    "vision-unavailable: Could not verify the selected local model's capabilities. Use ax_tree or check Ollama and "
    "Settings \u2192 your agent. No screenshot was sent.";
constexpr const char* kShowNotJson =
    "vision-unavailable: Invalid local model capability response. Use ax_tree; no screenshot was sent.";
constexpr const char* kShowNoList =
    "vision-unavailable: Ollama did not report model capabilities. Use ax_tree or check Settings \u2192 your agent. No "
    "screenshot was sent.";

// Gives nullopt for a missing member and for one of another type. An empty string still counts as
// given.
std::optional<std::string> text_of(const Json& object, const char* key) {
  const Json* m = find_member(object, key);
  return m && m->is_string() ? std::optional<std::string>(m->get<std::string>()) : std::nullopt;
}

// True needs a real JSON boolean: the number 1 or the string "true" reads as false.
bool flag_of(const Json& object, const char* key) {
  const Json* m = find_member(object, key);
  return m && m->is_boolean() && m->get<bool>();
}

// A non-negative integer member, else the default.
std::uint64_t count_of(const Json& object, const char* key, std::uint64_t fallback) {
  // The unsigned test also turns away whole numbers written as fractions: 8192.0, -1 and 1.5 all
  // give the fallback.
  const Json* m = find_member(object, key);
  return m && m->is_number_unsigned() ? m->get<std::uint64_t>() : fallback;
}

// Takes integers and fractions alike. A missing value reads as 0, which the timing code treats as
// not measured.
double number_of(const Json& object, const char* key) {
  const Json* m = find_member(object, key);
  return m && m->is_number() ? m->get<double>() : 0;
}

// Null keeps "it never happened" apart from a real 0 ms.
OrderedJson optional_ms(const std::optional<std::uint64_t>& ms) { return ms ? OrderedJson(*ms) : OrderedJson(nullptr); }

// Some message carries images worth looking at: a value that is not null, and not an empty list.
bool has_images(const Json& messages) {
  // Messages that are not a list hold no images here. They are still sent on unchanged, and the
  // service judges them.
  if (!messages.is_array()) return false;
  for (const auto& message : messages) {
    const Json* images = find_member(message, "images");
    // A value that is neither null nor a list, such as a bare string, counts as an image, so a
    // doubtful shape leads to the check rather than around it.
    if (images && !images->is_null() && (!images->is_array() || !images->empty())) return true;
  }
  return false;
}

// Asks the service what the model can do. With `only` the findings come back as a record, even for
// a model that lacks vision or tools. Without it the call is a gate: a null value means the turn
// may go on, and an error ends it before any image is sent.
core::Result<OrderedJson> capabilities(const Settings& settings, const std::string& model, bool only) {
  OrderedJson body = OrderedJson::object();
  body["model"] = model;
  auto reply = core::http_send({.method = "POST",
                                .url = settings.base_url + "/api/show",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = core::dump_compact(body),
                                .timeout = kShow,
                                .max_body = settings.max_body});
  // No answer and an error status get the same text, because in both cases the abilities are
  // unknown.
  if (!reply || reply->status >= 400) return core::fail(workspace::agent_text(kShowFailed));
  auto shown = core::parse_strict(reply->body);
  if (!shown) return core::fail(kShowNotJson);
  const Json* list = find_member(*shown, "capabilities");
  // An empty list passes this point and then counts as a model with neither ability. Only a
  // missing list, or a value that is no list, is an error here.
  if (!list || !list->is_array()) return core::fail(workspace::agent_text(kShowNoList));
  std::vector<std::string> names;
  // Entries that are not strings are dropped, so ["completion",7,"tools"] leaves two names.
  for (const auto& entry : *list)
    if (entry.is_string()) names.push_back(entry.get<std::string>());
  const bool vision = std::find(names.begin(), names.end(), "vision") != names.end();
  const bool tools = std::find(names.begin(), names.end(), "tools") != names.end();
  if (only) {
    OrderedJson record = OrderedJson::object();
    record["model"] = model;
    record["vision"] = vision;
    record["tools"] = tools;
    record["capabilities"] = names;
    return record;
  }
  // Vision alone is not enough: a model listing completion and vision is turned down for want of
  // tools.
  if (!vision || !tools)
    return core::fail(workspace::agent_text(
        "vision-unavailable: The selected local model (" + model +
        ") needs both vision and tools to inspect screenshots. No image was sent or seen. Use ax_tree with "
        "key/type/open_app to continue, or select an already installed vision + tools model in Settings \u2192 your "
        "agent. No model was downloaded."));
  // The caller looks only at success or failure in this case, so the value carries nothing.
  return OrderedJson(nullptr);
}

}  // namespace

core::Result<OrderedJson> chat_speak_blocking(const Settings& settings, const Emit& emit, const Json& args) {
  const bool speak = flag_of(args, "speak");
  // Comes before any request, so a refused turn costs nothing. A turn without speech goes ahead
  // even while the microphone is claimed.
  if (speak && voice::CLAIMED.load()) return core::fail(voice::kRoomHoldsMicrophone);
  // Zero point for all the timings, so they include the time spent on starting the service and
  // checking the model.
  const auto started = Clock::now();

  const bool only_capabilities = flag_of(args, "capabilitiesOnly");
  // A question about capabilities must not start the service, so it only probes. A normal turn
  // makes sure the service runs.
  if (only_capabilities) {
    if (!ollama_get(settings, kProbe)) return core::fail(workspace::agent_text(kDownForCapabilities));
  } else {
    TRY(ensure_ollama_blocking(settings));
  }

  // The list of installed models is fetched only when the caller names no model. A named one is
  // not looked up here; if it is not installed, the chat endpoint's error page tells.
  std::optional<std::string> model = text_of(args, "model");
  if (!model) model = pick_model(ollama_models(settings));
  if (!model) return core::fail(workspace::agent_text(kNoModel));

  // Static, so that the reference below stays valid when the call has no messages, and given
  // messages need not be copied.
  static const Json kNoMessages = Json::array();
  const Json* given = find_member(args, "messages");
  const Json& messages = given ? *given : kNoMessages;
  // A turn without images skips the extra request. This must stay ahead of the chat request,
  // because the error texts promise that no image was sent.
  if (only_capabilities || has_images(messages)) {
    auto checked = TRY(capabilities(settings, *model, only_capabilities));
    if (only_capabilities) return checked;
  }

  const std::optional<std::string> backend = text_of(args, "backend");
  // Kokoro needs to be ready, and either the setting or the call can veto it with "apple". A
  // missing backend differs from "apple" and so is no veto.
  const bool kokoro = voice::kokoro_ready() && zun_core::setting_str("tts", "auto") != "apple" && backend != "apple";
  if (speak)
    zun_core::log(std::string("voice=") + (kokoro ? "kokoro" : "apple") + " reason=" +
                  zun_core::voice_skip_reason(backend));

  const std::uint64_t num_ctx = count_of(args, "numCtx", kDefaultNumCtx);
  const std::uint64_t num_predict = count_of(args, "numPredict", kDefaultNumPredict);
  // Read before the pipe and the request start: from here on, a change of GEN means that this turn
  // was stopped.
  const std::uint64_t generation = voice::GEN.load();
  const std::optional<std::string> stream_id = text_of(args, "streamId");

  // Members go out in the order they are added here, and the tests compare the body byte by byte.
  OrderedJson body = OrderedJson::object();
  body["model"] = *model;
  body["messages"] = core::to_ordered(messages);
  body["stream"] = true;
  body["think"] = false;
  body["keep_alive"] = kKeepAlive;
  body["options"] = {{"num_ctx", num_ctx}, {"temperature", 0.4}, {"num_predict", num_predict}};
  // An empty tool list is left out of the body altogether.
  if (const Json* tools = find_member(args, "tools"); tools && tools->is_array() && !tools->empty())
    body["tools"] = core::to_ordered(*tools);

  std::optional<voice::TtsPipe> pipe;
  if (speak) {
    const std::string voice_id = text_of(args, "voiceId").value_or(zun_core::setting_str("kokoroVoice", "af_heart"));
    // A copy: the playback thread may outlive this call if the pipe is ever dropped unfinished.
    pipe.emplace(voice::TtsPipe::start(settings.voice, [emit] { emit("zun-speaking", OrderedJson::object()); },
                                       kokoro, voice_id, generation, started, zun_core::setting_speed()));
  }
  // This and the pipe are captured by reference in the reader's callbacks, so both have to be
  // declared before the reader.
  std::optional<std::uint64_t> first_token_ms;
  ReplyReader reading({.stopped = [generation] { return voice::GEN.load() != generation; },
                       .on_text =
                           [&](std::string_view delta) {
                             // Set on the first text only, and before the stream test, so it is
                             // measured even when no events are sent.
                             if (!first_token_ms) first_token_ms = core::millis_since(started);
                             if (!stream_id) return;
                             OrderedJson payload = OrderedJson::object();
                             payload["id"] = *stream_id;
                             payload["delta"] = std::string(delta);
                             emit("zun-token", std::move(payload));
                           },
                       .on_piece =
                           [&](std::string piece) {
                             // Without speech there is no pipe and the pieces are dropped; the
                             // reply text is gathered in the reader.
                             if (pipe) pipe->push(std::move(piece));
                           }});

  // An error page is gathered to be worded; a reply is read line by line.
  core::LineStreamOptions stream{.on_head =
                                     [](long status) {
                                       return status >= 400 ? core::StreamBody::gather : core::StreamBody::lines;
                                     },
                                 .max_line = settings.max_line};
  auto answer = core::http_stream_lines({.method = "POST",
                                         .url = settings.base_url + "/api/chat",
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = core::dump_compact(body),
                                         .timeout = kChat,
                                         .max_body = settings.max_body},
                                        [&](std::string_view line) { return reading.take(line); }, stream);
  // A transfer that failed after its head arrived still has a status. That separates a reply cut
  // short, which is kept, from a service that never answered.
  const std::optional<long> status = answer ? std::optional<long>(answer->status) : answer.error().head_status;
  if (!status) {
    // The pipe is already running, so it is finished on the error paths too; its report has no use
    // there.
    if (pipe) (void)pipe->finish();
    return core::fail("ollama-down: " + answer.error().message);
  }
  if (*status >= 400) {
    // If the page itself was cut off, the text stays empty and the error carries the status alone.
    const std::string page = answer ? core::decode_lossy(answer->body) : std::string();
    if (pipe) (void)pipe->finish();
    // Looks at the page's wording, not at status 404, so any error page with these words is
    // reported as a missing model.
    if (page.find("not found") != std::string::npos)
      return core::fail("model-missing: " + *model + " isn\u2019t installed");
    return core::fail(fmt::format("ollama-error {}: {}", *status, core::cut_scalars(page, 200)));
  }
  // Once the answer's head arrived, any end of the reading (the stream's end, a cut, a line that
  // is not UTF-8 or too long, a stop) is the end of the reply.
  if (!reading.cancelled() && !core::is_blank(reading.pending()) && pipe) pipe->push(reading.pending());
  // Taken before finish, which waits for the speech, so that it times the model alone. totalMs is
  // taken afterwards and includes the speaking.
  const std::uint64_t llm_done_ms = core::millis_since(started);
  // Stands for a turn without speech: nothing failed, so speechOk is true and the voice is "none".
  voice::SpeechReport report{.first_audio_ms = std::nullopt, .synth_ms = {}, .engine = "none", .ok = true};
  if (pipe) report = pipe->finish();

  const Json& last = reading.final_line();
  const double load_ns = number_of(last, "load_duration");
  const double eval_ns = number_of(last, "eval_duration");
  // Durations are in nanoseconds and the rate is rounded to one decimal: 42 tokens in 2e9 ns give
  // 42 / 2 = 21.0. With no duration, as after a cut stream, the rate is 0 instead of a division by
  // zero.
  const double tps = eval_ns > 0 ? std::round(number_of(last, "eval_count") / (eval_ns / 1e9) * 10) / 10 : 0.0;
  const std::uint64_t prompt_tokens = count_of(last, "prompt_eval_count", 0);
  const std::uint64_t reply_tokens = count_of(last, "eval_count", 0);

  OrderedJson timings = OrderedJson::object();
  timings["model"] = *model;
  // The cast cuts off the fraction: 5,900,000 ns become 5 ms.
  timings["loadMs"] = load_ns > 0 ? static_cast<std::uint64_t>(load_ns / 1e6) : 0;
  timings["firstTokenMs"] = optional_ms(first_token_ms);
  timings["llmDoneMs"] = llm_done_ms;
  timings["firstAudioMs"] = optional_ms(report.first_audio_ms);
  const std::uint64_t total_ms = core::millis_since(started);
  timings["totalMs"] = total_ms;
  timings["tokensPerSec"] = tps;
  timings["promptTokens"] = prompt_tokens;
  timings["replyTokens"] = reply_tokens;
  timings["synthMs"] = report.synth_ms;
  timings["voice"] = report.engine;

  zun_core::log(fmt::format("turn model={} first_token_ms={} first_audio_ms={} total_ms={} tps={} prompt_tok={} "
                            "reply_tok={} tools={} cancelled={} voice={}",
                            name_for_log(*model), core::some_or_none(first_token_ms), core::some_or_none(report.first_audio_ms),
                            core::millis_since(started), tps, prompt_tokens, reply_tokens, reading.tool_calls().size(),
                            reading.cancelled(), report.engine));

  OrderedJson result = OrderedJson::object();
  // Only the final text is trimmed. The token events keep their spaces, so a listener can join
  // them as they come.
  result["text"] = std::string(core::trim(reading.reply()));
  result["toolCalls"] = reading.tool_calls();
  result["timings"] = std::move(timings);
  result["cancelled"] = reading.cancelled();
  result["speechOk"] = report.ok;
  return result;
}

}  // namespace zun_agent
