/*
 * Turns one provider call into either JSON or a fixed failure text. A snapshot of the settings
 * supplies the limits, and the status is judged before the body, whether the send succeeded or
 * broke off after the head. The address helpers encode segments and query pairs and put the
 * configured base in front. graph_link instead takes a complete address, compares its parsed parts
 * with the Graph base and returns it rewritten from those parts.
 */
#include "quil_mail/request.h"

#include <fmt/format.h>

#include "core/text.h"
#include "oauth/api_request.h"
#include "quil_mail/settings.h"
#include "url/form.h"
#include "url/url.h"

namespace quil_mail {
namespace {

constexpr oauth::StatusText kStatusTexts[] = {
    {401, kSessionExpired},
    {403, kPermissionMissing},
    {429, kRateLimited},
};

std::string status_text(long status) { return oauth::status_text(kStatusTexts, kHttpStatus, status); }

bool is_empty_answer(long status) { return status == 202 || status == 204; }

std::string path_of(const url::Url& u) {
  std::string path;
  for (const auto& part : u.path) path += "/" + part;
  return path;
}

}  // namespace

core::Result<core::Json> request(std::string_view method, const std::string& url, std::string_view token,
                                 const std::optional<core::Json>& body) {
  const auto s = settings();
  auto answer = oauth::send_api_request({.method = std::string(method),
                                         .url = url,
                                         .token = std::string(token),
                                         .body = body,
                                         .timeout = s->timeout,
                                         .max_body = s->max_body,
                                         .ca_file = s->ca_file});
  // A failed send may still know the status. Without one the provider counts as unreachable; with
  // one the status decides, so a 503 cut short reports HTTP 503 and a 202 cut short still gives
  // {}.
  if (!answer) {
    const auto& head = answer.error().head_status;
    if (!head) return core::fail(kUnreachable);
    // The status and headers arrived; the body did not arrive whole.
    if (*head >= 400) return core::fail(status_text(*head));
    if (is_empty_answer(*head)) return core::Json::object();
    return core::fail(kUnreadable);
  }
  if (answer->status >= 400) return core::fail(status_text(answer->status));
  if (is_empty_answer(answer->status)) return core::Json::object();
  // Checked before parsing, so that bad bytes give kUnreadable while valid text that is not JSON
  // gives kInvalidResponse.
  if (!core::is_valid_utf8(answer->body)) return core::fail(kUnreadable);
  if (answer->body.empty()) return core::Json::object();
  auto parsed = core::parse_strict(answer->body);
  if (!parsed) return core::fail(kInvalidResponse);
  return std::move(*parsed);
}

std::string segment(std::string_view text) { return url::form_encode(text); }

std::string query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return "?" + url::encode_form(pairs);
}

std::string gmail_url(std::string_view path_and_query) { return settings()->gmail_base + std::string(path_and_query); }

std::string graph_url(std::string_view path_and_query) { return settings()->graph_base + std::string(path_and_query); }

core::Result<std::string> graph_link(std::string_view text, const char* invalid, const char* wrong_origin) {
  auto link = url::parse(text);
  if (!link) return core::fail(invalid);
  auto base = url::parse(settings()->graph_base);
  if (!base) return core::fail(wrong_origin);
  // Hosts are compared whole, so a longer name that merely begins like the base's does not match.
  // The slash closing "/v1.0/me/" likewise keeps out "/v1.0/mean".
  if (link->scheme != "https" || link->host != base->host || link->port != base->port ||
      !link->username.empty() || !link->password.empty() || !path_of(*link).starts_with("/v1.0/me/"))
    return core::fail(wrong_origin);
  return link->href();
}

}  // namespace quil_mail
