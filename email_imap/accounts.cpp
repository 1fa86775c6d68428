/*
 * Turns a typed address, host and password into a stored mail account, but only once a live IMAP
 * login and an INBOX select have succeeded. connect and disconnect both trim, validate and
 * canonicalise the address, in that order, so other capitals in the domain still reach the same
 * Keychain items. One registry string names the accounts, and the items under each name hold its
 * details. The commands touch both only under account_lock(), which connect takes after its
 * network work is over. Failures travel up through TRY as the fixed texts the user sees.
 */
#include "email_imap/accounts.h"

#include <algorithm>

#include "core/text.h"
#include "email_imap/imap_client.h"
#include "email_imap/settings.h"
#include "vault/vault.h"

namespace email_imap {
namespace {

constexpr std::size_t kMaxAddressBytes = 254;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Only ASCII letters, digits and inner hyphens pass, so a scheme, port, "@" or space in a typed
// host fails here. The empty case is what rejects "a..b" and a trailing dot.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// A registry that was never written reads as empty text, so the first connect needs no special
// case; a Keychain failure still comes back as an error.
core::Result<std::string> read_registry() {
  auto text = TRY(vault_get(kRegistryKey));
  return text.value_or("");
}

// disconnect deletes exactly these. An item that connect starts to write must be added here too,
// or it stays in the Keychain.
constexpr std::string_view kItems[] = {"password", "kind", "host", "verified"};

}  // namespace

core::Status validate_address(std::string_view address) {
  if (address.size() > kMaxAddressBytes) return core::fail(kInvalidAddress);
  // The length 4 keeps the leading NUL in the set; without it the view would end there and match
  // nothing. The comma is refused because it separates addresses in the registry.
  if (address.find_first_of(std::string_view("\0\n\r,", 4)) != std::string_view::npos)
    return core::fail(kInvalidAddress);
  // next_scalar moves i forward, hence no increment. Spaces at the ends fail as well, so callers
  // trim first.
  for (std::size_t i = 0; i < address.size();)
    if (core::is_white_space(core::next_scalar(address, i))) return core::fail(kInvalidAddress);
  std::size_t at = address.find('@');
  // Exactly one "@" with text on both sides: "@b", "a@" and "a@b@c" fail, while "a@b" passes
  // without a dot.
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string_view::npos)
    return core::fail(kInvalidAddress);
  return {};
}

std::string canonical_address(std::string_view address) {
  address = core::trim(address);
  std::size_t at = address.find('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, at + 1)) + core::ascii_lower(address.substr(at + 1));
}

core::Result<std::string> imap_host(std::string_view kind, const std::optional<std::string>& host) {
  // A host typed for this kind is ignored, and the settings' value does not go through the label
  // checks below.
  if (kind == "icloud") return settings()->icloud_imap_host;
  if (kind != "imap") return core::fail(kBadKind);
  std::string_view h = host ? core::trim(*host) : std::string_view();
  if (h.empty()) return core::fail(kEnterHost);
  if (h.size() > kMaxHostBytes) return core::fail(kBadHost);
  std::size_t start = 0;
  // "a.bc" is tested as "a" from 0 and "bc" from 2, and the last label is checked before the
  // break. An IPv4 address passes as four labels of digits.
  for (;;) {
    std::size_t dot = h.find('.', start);
    if (!valid_label(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return core::fail(kBadHost);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return core::ascii_lower(h);
}

std::vector<std::string> registry_addresses(std::string_view registry) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = registry.find(',', start);
    std::string_view part =
        core::trim(registry.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty text yields one empty part, which is dropped, so an empty registry gives an empty
    // list.
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

core::OrderedJson to_json(const ImapAccount& a) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = a.id;
  j["kind"] = a.kind;
  j["label"] = a.label;
  j["address"] = a.address;
  j["connected"] = a.connected;
  j["badge"] = a.badge;
  return j;
}

ImapAccount account(std::string_view kind, std::string_view address, const std::optional<std::string>& label) {
  ImapAccount a;
  // The prefix does not depend on the kind, so reconnecting an address under the other kind keeps
  // its id.
  a.id = "imap-" + std::string(address);
  a.kind = std::string(kind);
  a.label = label ? *label : std::string(address);
  a.address = std::string(address);
  a.connected = true;
  a.badge = kind == "icloud" ? "iCloud" : "IMAP";
  return a;
}

core::Result<std::optional<std::string>> vault_get(std::string_view key) {
  auto r = vault::get(kService, key);
  if (!r) {
    if (r.error() == platform::KeychainStatus::not_available) return core::fail(kKeychainUnavailable);
    return core::fail(kKeychainReadFailed);
  }
  return std::move(*r);
}

core::Status vault_set(std::string_view key, std::string_view value) {
  auto r = vault::set(kService, key, value);
  if (!r) {
    if (r.error() == platform::KeychainStatus::not_available) return core::fail(kKeychainUnavailable);
    return core::fail(kKeychainSaveFailed);
  }
  return {};
}

core::Status vault_delete(std::string_view key) {
  auto r = vault::remove(kService, key);
  if (!r) {
    if (r.error() == platform::KeychainStatus::not_available) return core::fail(kKeychainUnavailable);
    return core::fail(kKeychainRemoveFailed);
  }
  return {};
}

std::string item_key(std::string_view address, std::string_view item) {
  std::string key = "imap.";
  key += address;
  key += '.';
  key += item;
  return key;
}

std::mutex& account_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: tasks may outlive statics
  return *lock;
}

core::Result<core::OrderedJson> connect(const std::string& kind, const std::string& address_arg,
                                        const std::optional<std::string>& label,
                                        const std::optional<std::string>& app_password,
                                        const std::optional<std::string>& imap_host_arg) {
  std::string_view address = core::trim(address_arg);
  TRY(validate_address(address));
  std::string canonical = canonical_address(address);
  std::string host = TRY(imap_host(kind, imap_host_arg));
  // Blank text is refused, but the password is otherwise sent and stored untrimmed, since outer
  // spaces can belong to it.
  if (!app_password || core::is_blank(*app_password))
    return core::fail(kind == "icloud" ? kEnterIcloudPassword : kEnterPassword);
  const std::string& password = *app_password;
  if (password.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return core::fail(kBadPassword);

  {
    // conn lives only in this block, so it is gone before the lock is taken.
    auto conn = TRY(connect_tls(host));
    // The server gets the address as typed, only trimmed; the canonical form is for keys and the
    // answer.
    if (!conn->login(address, password)) return core::fail(kLoginRejected);
    // Kept as a flag so that LOGOUT goes out before a refused INBOX is reported.
    bool selected = conn->select("INBOX").has_value();
    conn->logout();
    if (!selected) return core::fail(kInboxFailed);
  }

  std::lock_guard lock(account_lock());
  // The registry comes last: if an item write fails, a new address is not yet registered and
  // list_accounts does not show it.
  TRY(vault_set(item_key(canonical, "password"), password));
  TRY(vault_set(item_key(canonical, "kind"), kind));
  TRY(vault_set(item_key(canonical, "host"), host));
  TRY(vault_set(item_key(canonical, "verified"), "true"));
  auto addresses = registry_addresses(TRY(read_registry()));
  // A reconnected address keeps its place and is not added twice.
  if (std::find(addresses.begin(), addresses.end(), canonical) == addresses.end()) addresses.push_back(canonical);
  TRY(vault_set(kRegistryKey, core::join(addresses, ",")));
  // The label goes only into this answer. It is not stored, so list_accounts shows the address
  // instead.
  return to_json(account(kind, canonical, label));
}

core::Result<core::OrderedJson> list_accounts() {
  std::lock_guard lock(account_lock());
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& address : registry_addresses(TRY(read_registry()))) {
    auto verified = TRY(vault_get(item_key(address, "verified")));
    // A missing item is nullopt, which also differs from "true", so such an address is skipped
    // without an error.
    if (verified != "true") continue;
    auto kind = TRY(vault_get(item_key(address, "kind")));
    out.push_back(to_json(account(kind.value_or("imap"), address, std::nullopt)));
  }
  return out;
}

core::Result<bool> disconnect(const std::string& address_arg) {
  std::string_view address = core::trim(address_arg);
  TRY(validate_address(address));
  std::string canonical = canonical_address(address);
  std::lock_guard lock(account_lock());
  // Read before the deletes, so an unreadable registry leaves the items untouched.
  auto addresses = registry_addresses(TRY(read_registry()));
  // If a delete fails, the address is still registered and disconnect can be repeated, as items
  // already gone count as removed.
  for (std::string_view item : kItems) TRY(vault_delete(item_key(canonical, item)));
  std::erase(addresses, canonical);
  TRY(vault_set(kRegistryKey, core::join(addresses, ",")));
  return true;
}

core::Result<bool> register_account(const std::string&) { return core::fail(kRegisterRefused); }

}  // namespace email_imap
