#pragma once
// Where the OAuth module reaches out to, and its limits: the production values as defaults,
// replaceable for the whole process by tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/time.h"
#include "platform/opener.h"

namespace oauth {

struct Settings {
  // Providers' published endpoints; each a complete URL.
  std::string google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  std::string google_userinfo_url = "https://openidconnect.googleapis.com/v1/userinfo";
  std::string gmail_profile_url = "https://gmail.googleapis.com/gmail/v1/users/me/profile";
  std::string microsoft_auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string microsoft_token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  std::string graph_me_url = "https://graph.microsoft.com/v1.0/me?$select=mail,userPrincipalName";

  // Provider requests: the whole request, and the only CAs to trust (system ones when unset).
  std::chrono::milliseconds http_timeout{30000};
  std::optional<std::string> ca_file;

  // The loopback listener. The redirect URI always names this address and port.
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 43129;
  // How long a connection to the listener may take to send its request head.
  std::chrono::milliseconds listener_read_timeout{10000};

  // Hands the authorization URL to the browser; null means platform::default_opener().
  std::shared_ptr<platform::Opener> opener;

  // Wall clock for token expiry; null means core::system_clock().
  std::shared_ptr<const core::Clock> clock;
  // Monotonic clock for the age of a pending sign-in and the waiter's deadline.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };

  std::chrono::seconds pending_limit{300};
  std::chrono::milliseconds await_poll{200};
};

// The settings in force; a snapshot that stays valid while held.
std::shared_ptr<const Settings> settings();
// Replaces them for the rest of the process.
void set_settings(Settings replacement);

// Seconds since the Unix epoch on the settings' wall clock, 0 before the epoch.
std::uint64_t now_seconds(const Settings& s);

}  // namespace oauth
