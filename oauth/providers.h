#pragma once
// The provider-facing layer: the two providers' endpoints and scopes, the HTTP client settings
// of every provider request, the sentences for failed requests, the reading of a token reply
// and the question of which account a token belongs to. No state, no lock, no keychain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace oauth {

inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kMicrosoft = "microsoft";

inline constexpr std::string_view kGmailModifyScope = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar";
inline constexpr std::string_view kGoogleScopes =
    "openid email https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/calendar";
inline constexpr std::string_view kMicrosoftScopes =
    "offline_access User.Read Mail.ReadWrite Mail.Send Calendars.ReadWrite";

inline constexpr const char* kUnsupportedProvider = "Unsupported OAuth provider";
inline constexpr const char* kUnreachable =
    "OAuth service could not be reached. Check your connection and try again.";
inline constexpr const char* kRefused = "Authorization expired or was refused. Reconnect the account.";
inline constexpr const char* kForbidden =
    "Account permission was refused. Reconnect and approve Mail and Calendar scopes.";
inline constexpr const char* kOtherStatus = "OAuth service returned HTTP {}. Try reconnecting.";
inline constexpr const char* kNoAccessToken = "OAuth service returned no access token";
inline constexpr const char* kInvalidProfile = "Invalid account profile response";
inline constexpr const char* kNotIdentified = "Provider did not identify this account. Reconnect the account.";

bool is_provider(std::string_view provider);  // "google" or "microsoft", byte for byte

struct ProviderUrls {
  std::string auth_url;
  std::string token_url;
  std::string scope;  // the scopes a sign-in requests, space-separated
};

// From the settings in force; any other name than the two gives kUnsupportedProvider.
core::Result<ProviderUrls> provider_urls(std::string_view provider);

// A new or refreshed grant. In memory only: the account store saves it.
struct OAuthTokenBundle {
  std::string access;
  std::string provider;
  std::string scope;
  std::optional<std::string> refresh;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
};

// A request with the settings of every provider request: the time limit, no redirects, the
// CA file of the settings.
core::HttpRequest provider_request(std::string method, std::string url);

// The sentence for a status of 400 or more.
std::string status_error(long status);

// Sends the request; a transport failure or a status of 400 or more becomes its sentence.
core::Result<core::HttpResponse> send_to_provider(const core::HttpRequest& request);

// POSTs the pairs as a form and reads a reply below 400 as JSON; a body that is no JSON
// gives `not_json`.
core::Result<core::Json> post_form(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& pairs,
                                   std::string_view not_json);

// A token endpoint's reply as a bundle. Missing "refresh_token" and "scope" take the fallbacks.
core::Result<OAuthTokenBundle> token_response(const core::Json& reply, std::string_view provider,
                                              std::string_view fallback_scope,
                                              std::optional<std::string> fallback_refresh);

// The e-mail address of the account behind the access token, as the provider reports it.
core::Result<std::string> identity(std::string_view provider, std::string_view access_token);

}  // namespace oauth
