/*
 * Talks to the two sign-in providers: picks their addresses and scopes, posts forms to them, reads
 * token replies and finds out whose account a token belongs to. Requests start in
 * provider_request, which applies the shared settings, and go through send_to_provider, which
 * turns transport failures and error statuses into fixed texts. post_form and get_json then parse
 * the body, and token_response and identity check the fields they need before using them.
 */
#include "oauth/providers.h"

#include <fmt/format.h>

#include <limits>

#include "url/form.h"
#include "oauth/settings.h"

namespace oauth {
namespace {

using url::encode_form;

// Transport and status errors pass through TRY unchanged; only a body that does not parse becomes
// kInvalidProfile.
core::Result<core::Json> get_json(const std::string& url, std::string_view access_token) {
  auto request = provider_request("GET", url);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", access_token));
  auto response = TRY(send_to_provider(request));
  auto json = core::parse_strict(response.body);
  if (!json) return core::fail(kInvalidProfile);
  return std::move(*json);
}

// A loose check, not full address syntax: "a@b" passes, while a NUL or line break anywhere rejects
// the text. The explicit length 3 is needed because the set itself begins with a NUL.
bool usable_address(const std::string& text) {
  return !text.empty() && text.find('@') != std::string::npos &&
         text.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
}

}  // namespace

bool is_provider(std::string_view provider) { return provider == kGoogle || provider == kMicrosoft; }

core::Result<ProviderUrls> provider_urls(std::string_view provider) {
  const auto s = settings();
  if (provider == kGoogle) return ProviderUrls{s->google_auth_url, s->google_token_url, std::string(kGoogleScopes)};
  if (provider == kMicrosoft)
    return ProviderUrls{s->microsoft_auth_url, s->microsoft_token_url, std::string(kMicrosoftScopes)};
  return core::fail(kUnsupportedProvider);
}

core::HttpRequest provider_request(std::string method, std::string url) {
  const auto s = settings();
  core::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = s->http_timeout;
  request.follow_redirects = false;
  request.ca_file = s->ca_file;
  return request;
}

std::string status_error(long status) {
  if (status == 400 || status == 401) return kRefused;
  if (status == 403) return kForbidden;
  return fmt::format(kOtherStatus, status);
}

// Statuses below 400 count as success, including a 3xx, since redirects are not followed; its body
// must then still pass the caller's parse.
core::Result<core::HttpResponse> send_to_provider(const core::HttpRequest& request) {
  auto response = core::http_send(request);
  if (!response) return core::fail(kUnreachable);
  if (response->status >= 400) return core::fail(status_error(response->status));
  return std::move(*response);
}

core::Result<core::Json> post_form(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& pairs,
                                   std::string_view not_json) {
  auto request = provider_request("POST", url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  request.body = encode_form(pairs);
  auto response = TRY(send_to_provider(request));
  auto json = core::parse_strict(response.body);
  if (!json) return core::fail(std::string(not_json));
  return std::move(*json);
}

// Only the access token is required. A missing or non-string refresh token or scope takes the
// caller's fallback, so a reply that omits the refresh token keeps the one passed in.
core::Result<OAuthTokenBundle> token_response(const core::Json& reply, std::string_view provider,
                                              std::string_view fallback_scope,
                                              std::optional<std::string> fallback_refresh) {
  if (!reply.is_object()) return core::fail(kNoAccessToken);
  const auto access = reply.find("access_token");
  if (access == reply.end() || !access->is_string() || access->get_ref<const std::string&>().empty())
    return core::fail(kNoAccessToken);

  OAuthTokenBundle bundle;
  bundle.access = access->get<std::string>();
  bundle.provider = std::string(provider);

  const auto refresh = reply.find("refresh_token");
  bundle.refresh = refresh != reply.end() && refresh->is_string() ? std::optional(refresh->get<std::string>())
                                                                   : std::move(fallback_refresh);

  // A missing, negative, fractional or textual expires_in leaves this default of one hour in
  // place.
  std::uint64_t lifetime = 3600;
  const auto expires = reply.find("expires_in");
  if (expires != reply.end()) {
    if (expires->is_number_unsigned())
      lifetime = expires->get<std::uint64_t>();
    else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0)
      lifetime = static_cast<std::uint64_t>(expires->get<std::int64_t>());
  }
  // Ends the token a minute early, so it is not used right at its limit: 3600 becomes 3540, and 45
  // becomes 0 rather than wrapping around.
  lifetime = lifetime > 60 ? lifetime - 60 : 0;
  const std::uint64_t now = now_seconds(*settings());
  // Compares before adding, because now + lifetime could overflow; a huge lifetime is capped at
  // the largest value.
  bundle.expires_at = lifetime > std::numeric_limits<std::uint64_t>::max() - now
                          ? std::numeric_limits<std::uint64_t>::max()
                          : now + lifetime;

  const auto scope = reply.find("scope");
  bundle.scope = scope != reply.end() && scope->is_string() ? scope->get<std::string>() : std::string(fallback_scope);
  return bundle;
}

// Every provider other than kGoogle is handled as Microsoft, so the name must be checked
// beforehand.
core::Result<std::string> identity(std::string_view provider, std::string_view access_token) {
  const auto s = settings();
  std::optional<std::string> address;
  if (provider == kGoogle) {
    auto profile = get_json(s->google_userinfo_url, access_token);
    // The second address is asked only when the first request fails, and its error is then the one
    // returned. A first reply that parses but holds no address does not lead here.
    if (!profile) profile = TRY(get_json(s->gmail_profile_url, access_token));
    if (profile->is_object()) {
      const auto email = profile->find("email");
      const auto other = profile->find("emailAddress");
      if (email != profile->end() && email->is_string())
        address = email->get<std::string>();
      else if (other != profile->end() && other->is_string())
        address = other->get<std::string>();
    }
  } else {
    const auto me = TRY(get_json(s->graph_me_url, access_token));
    if (me.is_object()) {
      const auto mail = me.find("mail");
      const auto principal = me.find("userPrincipalName");
      // A null or empty `mail` falls through to userPrincipalName.
      if (mail != me.end() && mail->is_string() && !mail->get_ref<const std::string&>().empty())
        address = mail->get<std::string>();
      else if (principal != me.end() && principal->is_string())
        address = principal->get<std::string>();
    }
  }
  if (!address || !usable_address(*address)) return core::fail(kNotIdentified);
  return std::move(*address);
}

}  // namespace oauth
