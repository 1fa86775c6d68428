#pragma once
// Where the mail module connects to, and how long it waits. Production values are the
// defaults; tests replace the process-wide settings to point at loopback servers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace email_imap {

struct Settings {
  std::uint16_t imap_port = 993;
  std::string icloud_imap_host = "imap.mail.me.com";
  std::string gmail_smtp_host = "smtp.gmail.com";
  std::string icloud_smtp_host = "smtp.mail.me.com";
  std::string outlook_smtp_host = "smtp.office365.com";
  std::uint16_t smtp_port = 587;
  // A PEM file of the only CAs to trust, instead of the system's (IMAP and SMTP).
  std::optional<std::string> ca_file;
  // Each TCP connect attempt, and each read or write, of an IMAP connection.
  std::chrono::milliseconds imap_timeout{15000};
  // The SMTP connect, and each wait for the server.
  std::chrono::milliseconds smtp_timeout{60000};
};

// The current settings; a snapshot, so a replacement does not change a call under way.
std::shared_ptr<const Settings> settings();
// Replaces them for the rest of the process (tests).
void set_settings(Settings value);

}  // namespace email_imap
