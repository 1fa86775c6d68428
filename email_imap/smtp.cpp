/*
 * Sends one message from a stored account through libcurl. send reads the kind and password from
 * the vault, chooses the host, parses both addresses and builds the message, and the first step to
 * fail ends the call. Only when all of that has succeeded does smtp_send open a connection. It
 * streams the message from memory through read_upload and reports any transfer failure with one
 * error text.
 */
#include "email_imap/smtp.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "email_imap/accounts.h"
#include "email_imap/mailbox.h"
#include "email_imap/settings.h"

namespace email_imap {
namespace {

// Compared byte for byte, so an address with a capitalised domain does not match.
constexpr std::array<std::string_view, 3> kAppleDomains = {"icloud.com", "me.com", "mac.com"};

bool ends_with_domain(std::string_view address, std::string_view domain) {
  return address.size() > domain.size() && address.ends_with(domain) &&
         address[address.size() - domain.size() - 1] == '@';
}

// The part not yet sent. It does not own the bytes, so the session's message must outlive the
// transfer.
struct Upload {
  std::string_view rest;
};

// libcurl calls this repeatedly. Each call copies what fits and moves the view on; once nothing is
// left it returns 0, which libcurl takes as the end of the message.
size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->rest.size());
  std::memcpy(buffer, up->rest.data(), n);
  up->rest.remove_prefix(n);
  return n;
}

// Claims all bytes as handled, since a smaller count would make libcurl abort. With no callback
// set, libcurl would write server output to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// A known kind wins over the address. Anything else, "imap" included, depends on the domain.
core::Result<std::string> smtp_host(std::string_view kind, std::string_view address) {
  auto cfg = settings();
  if (kind == "gmail") return cfg->gmail_smtp_host;
  if (kind == "icloud") return cfg->icloud_smtp_host;
  if (kind == "outlook") return cfg->outlook_smtp_host;
  for (auto domain : kAppleDomains)
    if (ends_with_domain(address, domain)) return cfg->icloud_smtp_host;
  return core::fail(kCustomAccount);
}

core::Status smtp_send(const SmtpSession& s) {
  // Runs once per process, even with concurrent first calls; a failure is remembered and not
  // retried.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return core::fail(kSmtpSetupFailed);
  auto cfg = settings();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::fail(kSmtpSetupFailed);
  CURL* h = curl.get();
  // The path names the EHLO greeting.
  std::string url = "smtp://" + s.host + ":" + std::to_string(cfg->smtp_port) + "/localhost";
  std::string from = "<" + s.mail_from + ">";
  std::string rcpt = "<" + s.rcpt_to + ">";
  // libcurl keeps only the pointer to this list, so it must live until curl_easy_perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(curl_slist_append(nullptr, rcpt.c_str()),
                                                                          &curl_slist_free_all);
  if (!recipients) return core::fail(kSmtpSetupFailed);
  Upload upload{s.message};
  long timeout_ms = static_cast<long>(cfg->smtp_timeout.count());
  // These two options take whole seconds. 5000 ms gives 5, but 500 ms would give 0, which switches
  // the low-speed check off, hence the minimum of 1.
  long timeout_s = std::max(1L, timeout_ms / 1000);
  // The chain stops at the first option refused, so a session never starts with a TLS requirement
  // left unset. CURLUSESSL_ALL makes the transfer fail if the server offers no STARTTLS, and
  // VERIFYHOST 2 requires the certificate to match the host name.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str()) == CURLE_OK &&
            // PLAIN, or LOGIN when the server offers only that.
            curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_READDATA, &upload) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.message.size())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout_s) == CURLE_OK &&
            // A stalled read or write: less than one byte a second for the whole time-out.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout_s) == CURLE_OK;
  if (ok && cfg->ca_file) ok = curl_easy_setopt(h, CURLOPT_CAINFO, cfg->ca_file->c_str()) == CURLE_OK;
  if (!ok) return core::fail(kSmtpSetupFailed);
  if (curl_easy_perform(h) != CURLE_OK) return core::fail(kSmtpFailed);
  return {};
}

core::Result<bool> send(const std::string& address, const std::string& to, const std::string& subject,
                        const std::string& body, const core::Clock& clock) {
  // An account without a stored kind is treated as "imap".
  std::string kind = TRY(vault_get(item_key(address, "kind"))).value_or("imap");
  auto password = TRY(vault_get(item_key(address, "password")));
  if (!password) return core::fail(kNoStoredPassword);
  std::string host = TRY(smtp_host(kind, address));
  Mailbox from = TRY(read_mailbox(address));
  Mailbox rcpt = TRY(read_mailbox(to));
  auto date = std::chrono::floor<std::chrono::seconds>(clock.now());
  std::string message = TRY(build_message({from, rcpt, subject, body}, date));
  // The login name is the address as given, while the envelope uses the parsed addresses without
  // display names.
  TRY(smtp_send({host, address, *password, from.address, rcpt.address, std::move(message)}));
  return true;
}

}  // namespace email_imap
