/*
 * Hands out access tokens and checks granted scopes, working from the keychain items under an
 * account's prefix. access_token confirms that the account is listed and passes on to
 * native_access, which returns the stored token or trades the refresh token for a new one and
 * saves the result before returning it. The token lock covers that whole sequence, so callers that
 * wait for it find the token the first one saved. require_scopes stands apart: it reads the stored
 * scopes and contacts no provider.
 */
#include "oauth/tokens.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "oauth/providers.h"
#include "oauth/settings.h"
#include "oauth/store.h"

namespace oauth {

std::vector<std::pair<std::string, std::string>> refresh_form(std::string_view provider, std::string_view client_id,
                                                              std::string_view refresh_token,
                                                              const std::optional<std::string>& client_secret) {
  std::vector<std::pair<std::string, std::string>> form = {
      {"client_id", std::string(client_id)},
      {"grant_type", "refresh_token"},
      {"refresh_token", std::string(refresh_token)},
  };
  // Blankness only decides whether the secret is sent; one such as "  the secret " goes out with
  // its spaces intact.
  if (provider == kGoogle && client_secret && !core::is_blank(*client_secret))
    form.emplace_back("client_secret", *client_secret);
  return form;
}

core::Result<std::string> native_access(std::string_view provider, std::optional<std::string_view> account) {
  TRY(check_provider(provider));
  // Must come before the first read: a caller that waited here then sees the expiry just saved and
  // skips its own refresh.
  std::lock_guard lock(token_lock());

  const std::string p = account ? account_prefix(provider, *account) : fmt::format("oauth.{}", provider);
  auto access = TRY(vault_get(p + ".access"));
  if (!access) return core::fail(kNotConnected);
  const auto expiry_text = TRY(vault_get(p + ".expires_at"));
  const std::uint64_t expires_at =
      parse_expiry(expiry_text ? std::optional<std::string_view>(*expiry_text) : std::nullopt);
  // Strictly less, so a token expiring this very second is refreshed. The safety margin is already
  // in the stored value: a 7200 second grant is saved as now + 7140.
  if (now_seconds(*settings()) < expires_at) return std::move(*access);

  // Everything the grant needs is read before the request, so an account lacking an item fails
  // without contacting the provider.
  auto refresh = TRY(vault_get(p + ".refresh"));
  if (!refresh) return core::fail(kExpired);
  auto client_id = TRY(vault_get(p + ".clientId"));
  if (!client_id) return core::fail(kNoClientConfig);
  auto scopes = TRY(vault_get(p + ".scopes")).value_or("");
  const auto urls = TRY(provider_urls(provider));
  std::optional<std::string> secret;
  if (provider == kGoogle) secret = TRY(vault_get("oauth.google.clientSecret"));

  const auto reply = TRY(post_form(urls.token_url, refresh_form(provider, *client_id, *refresh, secret), kInvalidRefresh));
  // The stored scopes and refresh token stand in when the reply carries none.
  const auto bundle = TRY(token_response(reply, provider, scopes, refresh));

  // An address passed in wins and is saved in the caller's spelling. Without one the stored
  // address is used, and only if that is missing is the provider asked, using the new token.
  const auto stored_email = TRY(vault_get(p + ".email"));
  std::string email;
  if (account)
    email = std::string(*account);
  else if (stored_email)
    email = *stored_email;
  else
    email = TRY(identity(provider, bundle.access));

  // If saving fails, the caller gets that error and not the new token.
  TRY(persist_bundle(bundle, *client_id, email));
  return bundle.access;
}

core::Result<std::string> access_token(std::string_view provider, std::string_view account) {
  // An unreadable index yields an empty list here, so it too ends in kAccountGone.
  const auto accounts = connected_accounts();
  const bool listed = std::any_of(accounts.begin(), accounts.end(), [&](const auto& pair) {
    return pair.first == provider && core::ascii_iequals(pair.second, account);
  });
  if (!listed) return core::fail(kAccountGone);
  return native_access(provider, account);
}

core::Status require_scopes(std::string_view provider, std::string_view account, std::string_view purpose) {
  // Without a scopes item the grant counts as empty, which leads to the missing-scope text below.
  const std::string granted = TRY(vault_get(account_prefix(provider, account) + ".scopes")).value_or("");

  std::vector<std::string_view> required;
  if (provider == kGoogle && purpose == "mail")
    required = {kGmailModifyScope};
  else if (provider == kGoogle && purpose == "calendar")
    required = {kCalendarScope};
  else if (provider == kMicrosoft && purpose == "mail")
    required = {"Mail.ReadWrite", "Mail.Send"};
  else if (provider == kMicrosoft && purpose == "calendar")
    required = {"Calendars.ReadWrite"};
  else
    return core::fail(kUnsupportedFeature);

  // These views point into granted, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> entries;
  std::string_view rest = granted;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last word has no whitespace after it; find_first_of then returns npos, and min cuts that
    // to the remaining length.
    const auto end = std::min(rest.find_first_of(" \t\n\r\f\v"), rest.size());
    entries.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Every required scope must equal a whole entry, ignoring ASCII case. A grant of
  // "Mail.ReadWrite" alone fails for mail because "Mail.Send" is absent.
  for (const auto want : required) {
    const bool present =
        std::any_of(entries.begin(), entries.end(), [&](std::string_view e) { return core::ascii_iequals(e, want); });
    if (!present) return core::fail(fmt::format(kMissingScope, account, purpose));
  }
  return {};
}

}  // namespace oauth
