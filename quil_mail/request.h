#pragma once
// One authorised request to a mail provider, and the pieces every request address is built
// from. Nothing here logs: tokens, addresses and answers stay out of every log line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quil_mail {

inline constexpr const char* kUnreachable = "Could not reach the mail provider. Check your internet connection.";
inline constexpr const char* kSessionExpired = "Session expired. Reconnect this account using the Mail sidebar.";
inline constexpr const char* kPermissionMissing = "Mail permission missing. Reconnect this account to grant Mail access.";
inline constexpr const char* kRateLimited = "Mail provider rate limit reached. Try again shortly.";
inline constexpr const char* kHttpStatus = "Mail provider returned HTTP {}.";
inline constexpr const char* kUnreadable = "Could not read the mail provider response.";
inline constexpr const char* kInvalidResponse = "Invalid mail provider response.";
inline constexpr const char* kUnsupportedProvider = "Unsupported mail provider.";

// Sends `method` to `url` with the token as a Bearer credential and `body`, when given, as
// JSON. The answer as JSON: 202, 204 and an empty body give {}; a redirect is not followed
// but read like any other success.
core::Result<core::Json> request(std::string_view method, const std::string& url, std::string_view token,
                                 const std::optional<core::Json>& body = std::nullopt);

// One path segment or query value, form-encoded: ASCII letters, digits and "*-._" stay, a
// space becomes '+', every other byte "%XX".
std::string segment(std::string_view text);

// "?name=value&..." with both sides form-encoded (so Graph's "$top" goes out as "%24top").
std::string query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The provider's own bases with a path appended.
std::string gmail_url(std::string_view path_and_query);
std::string graph_url(std::string_view path_and_query);

// A Graph address handed back to us (a page cursor, a next link): it must parse (else
// `invalid`), be https on the Graph base's host and port without user info, with a path
// under "/v1.0/me/" after dot segments are resolved (else `wrong_origin`). Gives the parsed
// address written out again, which is what gets requested.
core::Result<std::string> graph_link(std::string_view text, const char* invalid, const char* wrong_origin);

}  // namespace quil_mail
