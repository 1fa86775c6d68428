#pragma once
// The sign-in: OAuth 2.0 authorization code with PKCE (S256) returning to a loopback listener.
//
// State, each process-wide behind a mutex of its own: the one pending sign-in, the outcome of
// the last accepted callback, and whether the listener runs. Lock order: pending before
// last_result; the listener flag's mutex is never held with another. None of them is held
// while the store's locks (store.h) are taken, nor during network or keychain work, except
// that a start holds pending while the browser opener runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "oauth/providers.h"
#include "oauth/store.h"

namespace oauth {

inline constexpr const char* kClientIdMissing =
    "OAuth client ID is not configured. Open Settings → Keychain credentials before connecting.";
inline constexpr const char* kInvalidClientId = "Invalid OAuth client ID";
inline constexpr const char* kGoogleSecretMissing =
    "Google client secret is not configured. Open Settings → Keychain credentials before connecting.";
inline constexpr const char* kInvalidEndpoint = "Invalid OAuth endpoint";
inline constexpr const char* kPortBusy = "OAuth callback port {} is busy. Close the other sign-in and retry.";
inline constexpr const char* kInProgress =
    "Another account sign-in is in progress. Finish it or wait five minutes before retrying.";
inline constexpr const char* kBrowserFailed = "Could not open the sign-in browser. Try again.";
inline constexpr const char* kDeclined = "Sign-in was declined. Try connecting again.";
inline constexpr const char* kNoCode = "Sign-in callback did not include an authorization code.";
inline constexpr const char* kInvalidOAuthResponse = "Invalid OAuth response";
inline constexpr const char* kTimedOut = "Sign-in timed out. Connect the account again.";

inline constexpr const char* kRefusalPage = "Invalid or expired sign-in callback.";
inline constexpr const char* kSuccessPage = "Account connected. Return to TolvekOS.";
inline constexpr const char* kFailurePage = "Account could not be connected. Return to TolvekOS for details.";

// 32 bytes of the kernel's CSPRNG as unpadded base64url: 43 characters.
std::string random_secret();
// Unpadded base64url of the SHA-256 of the verifier.
std::string code_challenge(std::string_view verifier);

// "http://127.0.0.1:<port>/oauth/<provider>/callback" with the settings' port.
std::string redirect_uri(std::string_view provider);

struct PendingPkce {
  std::string provider;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string code_verifier;
  std::string state;
  std::string redirect_uri;
  std::string token_url;
  std::string scope;
  std::chrono::steady_clock::time_point started_at;
};

// True for a GET of "/oauth/<provider>/callback" carrying the record's state, while the record
// is at most `limit` old. The states are compared in constant time.
bool validate_callback(const PendingPkce& record, std::string_view method, std::string_view path,
                       const std::map<std::string, std::string>& query, std::chrono::steady_clock::time_point now,
                       std::chrono::seconds limit);

// Trades the authorization code for tokens at the record's token endpoint.
core::Result<OAuthTokenBundle> exchange_code(const PendingPkce& record, std::string_view code);

// Starts a sign-in; the reply object holds authUrl, ok, provider and redirectUri.
core::Result<core::Json> oauth_start_pkce(std::string_view provider, std::string_view client_id);

// Binds the listener and starts its thread, once per process.
core::Status ensure_listener();

// A request to the listener, as its loop judges it: the page's status and body.
struct Page {
  int status = 400;
  std::string body;
};
Page handle_callback(std::string_view method, std::string_view target);

// timeoutSecs as a limit: 180 s when absent, else clamped to 1..300 s.
std::chrono::seconds await_limit(std::optional<std::uint64_t> timeout_secs);

// Waits up to `limit` for the outcome of an accepted callback; at the deadline the pending
// sign-in is cancelled.
core::Result<OAuthConnection> oauth_await_result(std::chrono::milliseconds limit);

}  // namespace oauth
