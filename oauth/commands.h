#pragma once
// The OAuth module's command rows: oauth_list_accounts, oauth_disconnect_account,
// oauth_get_access_token, email_send_gmail, oauth_start_pkce and oauth_await_result.

#include <vector>

#include "dispatch/command.h"

namespace oauth {

inline constexpr const char* kTokensNativeOnly = "Access tokens are native-only. Use the Mail and Calendar commands.";
inline constexpr const char* kUseMailSend = "Use Mail's reviewed reply and explicit Send action.";

std::vector<dispatch::Command> commands();

}  // namespace oauth
