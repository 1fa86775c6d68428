/*
 * Trades the front end's SDP offer for the realtime service's answer, and reports whether the key
 * for it is stored. An offer passes its checks before the key is read, and the key is read before
 * the network is used, so a refused offer touches neither. The request carries the offer and a
 * session description as two multipart parts. The answer must pass the same SDP test as the offer
 * before it is returned.
 */
#include "situation_room/realtime.h"

#include <algorithm>

#include "core/http.h"
#include "core/random.h"
#include "core/text.h"
#include "vault/vault.h"

namespace situation_room {
namespace {

constexpr std::string_view kInstructions =
    "You are a separate paid API voice participant in the Vuzevezor Aruz, not the user's existing dot. Answer only "
    "the provided labeled room transcript when cued. No tools, actions, external communications, private memories, "
    "or requests for credentials. Be concise and respect the chair.";

// Maps the two names the front end may send to the service's model ids; nullopt marks any other
// name as unknown.
std::optional<std::string_view> model_name(std::string_view model) {
  if (model == "mini") return "gpt-realtime-2.1-mini";
  if (model == "flagship") return "gpt-realtime-2.1";
  return std::nullopt;
}

// A quick test of shape, not a full parse: "v=0" at the start, an audio section somewhere, and at
// most kMaxSdpBytes.
bool is_sdp(std::string_view text) {
  return text.size() >= 3 && text.size() <= kMaxSdpBytes && text.starts_with("v=0") &&
         text.find("m=audio") != std::string_view::npos;
}

bool sends_media(std::string_view sdp) {
  // Video is refused whatever its direction, so its lines need no closer look.
  if (sdp.find("m=video") != std::string_view::npos) return true;
  while (!sdp.empty()) {
    const auto lf = sdp.find('\n');
    // SDP lines end in CRLF; cutting at the LF leaves a CR that trim removes, so "a=sendrecv\r"
    // still matches. On a last line without LF, substr takes the rest.
    const auto line = core::trim(sdp.substr(0, lf));
    if (line == "a=sendrecv" || line == "a=sendonly") return true;
    if (lf == std::string_view::npos) break;
    sdp.remove_prefix(lf + 1);
  }
  return false;
}

core::Result<core::OrderedJson> exchange(const std::string& sdp, const std::string& model,
                                         const RealtimeSettings& settings) {
  auto stored = TRY(vault::read_password_bounded(vault::kVaultService, kRealtimeKey, settings.key_wait));
  // A stored value of nothing but white space counts as no key.
  if (!stored || core::is_blank(*stored)) return core::fail(kMissingRealtimeKey);
  const std::string key(core::trim(*stored));

  // Sixteen random bytes give 32 hex digits, fresh for each request, so the boundary will not turn
  // up inside the offer or the session.
  const std::string boundary = "tolvek-room-" + core::hex_lower(core::random_bytes(16));
  const auto session = core::dump_compact(TRY(realtime_session(model)));
  core::HttpRequest request{
      .method = "POST",
      .url = settings.api_host + std::string(kRealtimeCallsPath),
      .headers = {{"Authorization", "Bearer " + key},
                  {"Content-Type", "multipart/form-data; boundary=" + boundary},
                  {"Accept", "application/sdp"}},
      .body = realtime_body(boundary, sdp, session),
      .timeout = settings.timeout,
      .follow_redirects = false,
      .max_body = kMaxSdpBytes,
      .ca_file = settings.ca_file,
  };
  auto response = core::http_send(request);
  if (!response) {
    // An answer over the limit means the service did respond, so it is reported as invalid, not as
    // a failed connection.
    if (response.error().kind == core::HttpErrorKind::too_large) return core::fail(kInvalidAnswer);
    return core::fail(kRealtimeConnectionFailed);
  }
  // The service's error body is left out of the text. A status below 400 is not yet success: the
  // body still has to pass realtime_answer.
  if (response->status >= 400) return core::fail(kRealtimeConnectionFailed);
  core::OrderedJson answer = core::OrderedJson::object();
  answer["sdp"] = TRY(realtime_answer(response->body));
  return answer;
}

}  // namespace

core::Status validate_offer(std::string_view sdp, std::string_view model, bool paid_confirmed) {
  // Confirmation comes first, so an unconfirmed offer with an unknown model is refused for the
  // confirmation.
  if (!paid_confirmed) return core::fail(kPaidSeatUnconfirmed);
  if (!model_name(model)) return core::fail(kUnknownRealtimeModel);
  if (!is_sdp(sdp)) return core::fail(kInvalidOffer);
  if (sends_media(sdp)) return core::fail(kOfferNotReceiveOnly);
  return {};
}

core::Result<core::OrderedJson> realtime_session(std::string_view model) {
  const auto name = model_name(model);
  if (!name) return core::fail(kUnknownRealtimeModel);
  core::OrderedJson session = core::OrderedJson::object();
  session["type"] = "realtime";
  session["model"] = *name;
  session["instructions"] = kInstructions;
  session["output_modalities"] = core::OrderedJson::array({"audio"});
  session["tools"] = core::OrderedJson::array();
  session["tool_choice"] = "none";
  // Null turns off the service's own turn detection, so the seat speaks when cued, as its
  // instructions say.
  session["audio"]["input"]["turn_detection"] = nullptr;
  session["audio"]["output"]["voice"] = "marin";
  return session;
}

std::string realtime_body(std::string_view boundary, std::string_view sdp, std::string_view session) {
  std::string body;
  // Multipart lines must end in CRLF. The one added after the offer belongs to the next boundary,
  // so an offer's own final CRLF is kept.
  const auto line = [&body](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    body.append(a).append(b).append(c).append("\r\n");
  };
  line("--", boundary);
  line("Content-Disposition: form-data; name=\"sdp\"");
  line("Content-Type: application/sdp");
  line("");
  line(sdp);
  line("--", boundary);
  line("Content-Disposition: form-data; name=\"session\"");
  line("Content-Type: application/json");
  line("");
  line(session);
  line("--", boundary, "--");
  return body;
}

core::Result<std::string> realtime_answer(std::string_view body) {
  // Checked first, so a body that is neither UTF-8 nor SDP is reported as unreadable.
  if (!core::is_valid_utf8(body)) return core::fail(kUnreadableAnswer);
  if (!is_sdp(body)) return core::fail(kInvalidAnswer);
  return std::string(body);
}

core::Result<core::OrderedJson> realtime_presence() {
  auto keys = vault::list_keys(vault::kVaultService);
  if (!keys) return core::fail(vault::kListFailure);
  core::OrderedJson presence = core::OrderedJson::object();
  // Looks at key names alone, so a blank stored value still counts as present here, though an
  // offer would then fail with kMissingRealtimeKey.
  presence["keyPresent"] = std::find(keys->begin(), keys->end(), kRealtimeKey) != keys->end();
  presence["supported"] = true;
  return presence;
}

core::Result<core::OrderedJson> realtime_offer(const std::string& sdp, const std::string& model, bool paid_confirmed,
                                               const RealtimeSettings& settings) {
  TRY(validate_offer(sdp, model, paid_confirmed));
  return exchange(sdp, model, settings);
}

}  // namespace situation_room
