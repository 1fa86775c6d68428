#include "oauth/commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "oauth/signin.h"
#include "oauth/store.h"

namespace oauth {
namespace {

core::Result<std::vector<OAuthConnection>> list_accounts() { return oauth_list_accounts(); }

core::Result<bool> disconnect(const std::string& provider, const std::string& email) {
  return oauth_disconnect_account(provider, email);
}

// The front end never gets a token: the connectors ask natively.
core::Result<bool> get_access_token(const std::string&) { return core::fail(kTokensNativeOnly); }

// Mail goes out only through the mail connector's reviewed send.
core::Result<bool> send_gmail(const std::string&, const std::string&, const std::string&) {
  return core::fail(kUseMailSend);
}

// The authorization endpoint and the redirect come from the provider table, never from the
// caller: authUrl and redirect are read and ignored.
core::Result<core::Json> start_pkce(const std::string& provider, const std::string& client_id,
                                    const std::optional<std::string>&, const std::optional<std::string>&) {
  return oauth_start_pkce(provider, client_id);
}

core::Result<OAuthConnection> await_result(std::optional<std::uint64_t> timeout_secs) {
  return oauth_await_result(await_limit(timeout_secs));
}

}  // namespace

std::vector<dispatch::Command> commands() {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("oauth_list_accounts", &list_accounts));
  rows.push_back(dispatch::command("oauth_disconnect_account", &disconnect, arg<std::string>("provider"),
                                   arg<std::string>("email")));
  rows.push_back(dispatch::command("oauth_get_access_token", &get_access_token, arg<std::string>("provider")));
  rows.push_back(dispatch::command("email_send_gmail", &send_gmail, arg<std::string>("draftBody"),
                                   arg<std::string>("to"), arg<std::string>("subject")));
  rows.push_back(dispatch::command("oauth_start_pkce", &start_pkce, arg<std::string>("provider"),
                                   arg<std::string>("clientId"), arg<std::optional<std::string>>("authUrl"),
                                   arg<std::optional<std::string>>("redirect")));
  rows.push_back(
      dispatch::command("oauth_await_result", &await_result, arg<std::optional<std::uint64_t>>("timeoutSecs")));
  return rows;
}

}  // namespace oauth
