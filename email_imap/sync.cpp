/*
 * Reads each registered account's settings from the vault, opens its INBOX over TLS and turns the
 * newest messages into JSON items. sync drives the work one account at a time: it connects, logs
 * in, selects, fetches the range that sequence_set names and passes the records to item. An
 * account that fails adds a text to the errors and the loop moves on, while a vault error ends the
 * whole run with no partial result.
 */
#include "email_imap/sync.h"

#include <algorithm>
#include <string>

#include "core/text.h"
#include "email_imap/accounts.h"
#include "email_imap/imap_client.h"

namespace email_imap {

std::string sequence_set(std::uint32_t exists) {
  // Comparing before subtracting keeps the unsigned value from wrapping. With 40 messages first is
  // 40 - 14 = 26, giving "26:40", fifteen in all; with 15 or fewer it is 1.
  std::uint32_t first = exists > kMaxSyncMessages - 1 ? exists - (kMaxSyncMessages - 1) : 1;
  return std::to_string(first) + ":" + std::to_string(exists);
}

core::OrderedJson item(std::string_view address, const FetchRecord& record, const core::Clock& clock) {
  std::string uid = std::to_string(record.uid.value_or(0));
  std::string title = "(no subject)";
  std::string sender = "unknown";
  if (record.envelope) {
    if (record.envelope->subject) title = core::decode_lossy(*record.envelope->subject);
    if (!record.envelope->from.empty()) {
      const Address& from = record.envelope->from.front();
      std::string mailbox = core::decode_lossy(from.mailbox.value_or(""));
      if (!mailbox.empty()) sender = mailbox + "@" + core::decode_lossy(from.host.value_or(""));
    }
  }
  std::optional<std::string> at;
  if (record.internal_date) at = internal_date_rfc3339(*record.internal_date);
  std::string account_id = "imap-" + std::string(address);

  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = account_id + "-" + uid;
  j["title"] = title;
  j["ask"] = title;
  j["status"] = "needs-reply";
  j["people"] = core::OrderedJson::array({sender});
  j["accountIds"] = core::OrderedJson::array({account_id});
  j["threadCount"] = 1u;
  j["lastAt"] = at ? *at : core::rfc3339_utc(clock.now());
  j["sourceMessageIds"] = core::OrderedJson::array({uid});
  return j;
}

core::Result<core::OrderedJson> sync(const core::Clock& clock) {
  core::OrderedJson accounts = core::OrderedJson::array();
  core::OrderedJson items = core::OrderedJson::array();
  core::OrderedJson errors = core::OrderedJson::array();

  auto registry = TRY(vault_get(kRegistryKey)).value_or("");
  for (const std::string& address : registry_addresses(registry)) {
    std::string kind = TRY(vault_get(item_key(address, "kind"))).value_or("imap");
    auto password = TRY(vault_get(item_key(address, "password")));
    if (!password) {
      errors.push_back(kNoPassword);
      continue;
    }
    // A missing mark counts as unverified too, and such an account is passed over without an error
    // text.
    if (TRY(vault_get(item_key(address, "verified"))) != "true") continue;
    auto stored_host = TRY(vault_get(item_key(address, "host")));
    auto host = imap_host(kind, stored_host);
    if (!host) {
      errors.push_back(host.error());
      continue;
    }
    auto conn = connect_tls(*host);
    if (!conn) {
      errors.push_back(conn.error());
      continue;
    }
    if (!(*conn)->login(address, *password)) {
      errors.push_back(kSyncLoginRejected);
      continue;
    }
    auto exists = (*conn)->select("INBOX");
    if (!exists) {
      (*conn)->logout();
      errors.push_back(kSyncInboxFailed);
      continue;
    }
    ImapAccount record = account(kind, address, std::nullopt);
    record.badge = kind + " \u00B7 live";
    // The account is listed once INBOX has opened, so a failed fetch below leaves it here and adds
    // an error as well.
    accounts.push_back(to_json(record));
    // An empty INBOX has no range to ask for: sequence_set(0) would give "1:0".
    if (*exists > 0) {
      auto records = (*conn)->fetch(sequence_set(*exists), kFetchItems);
      if (!records) {
        errors.push_back(kFetchFailed);
      } else {
        std::size_t taken = 0;
        // Walking backwards puts the newest first when the server answers in ascending order, and
        // the count holds the limit even if more records come back.
        for (auto it = records->rbegin(); it != records->rend() && taken < kMaxSyncMessages; ++it, ++taken)
          items.push_back(item(address, *it, clock));
      }
    }
    (*conn)->logout();
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["accounts"] = std::move(accounts);
  out["errors"] = std::move(errors);
  out["items"] = std::move(items);
  return out;
}

}  // namespace email_imap
