#pragma once
// Sending one plain-text message from a connected app-password account over SMTP
// submission (port 587 of the settings, STARTTLS required, verified TLS 1.2 or later).

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

namespace email_imap {

inline constexpr const char* kNoStoredPassword = "no IMAP app password in Keychain";
inline constexpr const char* kCustomAccount =
    "Sending from custom IMAP accounts requires SMTP configuration. Use your mail app to send.";
inline constexpr const char* kSmtpFailed =
    "The SMTP server rejected the message or could not be reached. Check the account and retry.";
inline constexpr const char* kSmtpSetupFailed = "Could not prepare the SMTP session";

// The submission host for the stored kind and the address, or kCustomAccount.
core::Result<std::string> smtp_host(std::string_view kind, std::string_view address);

// What the session sends; exposed for tests.
struct SmtpSession {
  std::string host;
  std::string user, password;
  std::string mail_from, rcpt_to;
  std::string message;
};
core::Status smtp_send(const SmtpSession& session);

core::Result<bool> send(const std::string& address, const std::string& to, const std::string& subject,
                        const std::string& body, const core::Clock& clock = core::system_clock());

}  // namespace email_imap
