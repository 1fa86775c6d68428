#include "quil_calendar/provider.h"

#include <fmt/format.h>

#include <utility>

#include "core/settings_slot.h"
#include "oauth/api_request.h"
#include "url/form.h"
#include "url/url.h"

namespace quil_calendar {
namespace {

// Answers are held whole; none of these lists comes near this.
constexpr std::size_t kMaxAnswer = 64 << 20;

constexpr oauth::StatusText kStatusTexts[] = {
    {401, kSignInExpired},
    {403, kForbidden},
    {404, kGone},
    {429, kBusy},
};

// The same address with its "pageToken" pairs replaced by one holding `token`, after the
// other pairs in their order. Scheme, host, port and path stay as they are.
core::Result<std::string> with_page_token(const std::string& address, const std::string& token) {
  auto parsed = url::parse(address);
  if (!parsed) return core::fail(kInvalidUrl);
  url::FormPairs pairs;
  for (auto& pair : url::decode_form(parsed->query.value_or("")))
    if (pair.first != "pageToken") pairs.push_back(std::move(pair));
  pairs.emplace_back("pageToken", token);
  parsed->query = url::encode_form(pairs);
  return parsed->href();
}

}  // namespace

std::shared_ptr<const Settings> settings() { return core::settings_slot<Settings>().get(); }

void set_settings(Settings replacement) { core::settings_slot<Settings>().set(std::move(replacement)); }

core::Result<core::Json> request_in_zone(std::string_view method, const std::string& url, std::string_view token,
                                         std::string_view zone, const std::optional<core::Json>& body) {
  // The zone goes into a header, and zones can come from a provider's answer.
  if (zone.find_first_of(std::string_view("\r\n\"\0", 4)) != std::string_view::npos) return core::fail(kInvalidZone);
  const auto s = settings();
  auto response = oauth::send_api_request({.method = std::string(method),
                                           .url = url,
                                           .token = std::string(token),
                                           .body = body,
                                           .headers = {{"Prefer", fmt::format("outlook.timezone=\"{}\"", zone)}},
                                           .timeout = s->http_timeout,
                                           .max_body = kMaxAnswer,
                                           .ca_file = s->ca_file});
  if (!response) {
    if (response.error().kind == core::HttpErrorKind::too_large) return core::fail(kUnreadable);
    return core::fail(kUnreachable);
  }
  if (response->status >= 400) return core::fail(oauth::status_text(kStatusTexts, kFailedStatus, response->status));
  auto parsed = core::parse_strict(response->body);
  if (!parsed) return core::fail(kUnreadable);
  return std::move(*parsed);
}

core::Result<std::vector<core::Json>> pages(const std::string& url, std::string_view token, bool google) {
  const std::string graph_prefix = settings()->graph_base + "/v1.0/";
  std::vector<core::Json> items;
  std::string current = url;
  for (int page = 1;; ++page) {
    const core::Json answer = TRY(request_in_zone("GET", current, token, "UTC"));
    if (answer.is_object()) {
      auto list = answer.find(google ? "items" : "value");
      if (list != answer.end() && list->is_array())
        for (const auto& item : *list) items.push_back(item);
    }
    const auto next = answer.is_object() ? answer.find(google ? "nextPageToken" : "@odata.nextLink") : answer.end();
    if (next == answer.end() || !next->is_string()) return items;
    if (google) {
      current = TRY(with_page_token(current, next->get<std::string>()));
    } else {
      // The link carries the token to wherever it names: only the Graph service itself.
      const std::string link = next->get<std::string>();
      if (link.size() <= 32 || !link.starts_with(graph_prefix)) return core::fail(kUnsafeNextLink);
      current = link;
    }
    if (page == kMaxPages) return core::fail(kTooLarge);
  }
}

}  // namespace quil_calendar
