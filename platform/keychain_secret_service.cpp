// The Secret Service of the session bus as the user's keychain, through libsecret. Items go to
// the default collection (the login keyring) with the attributes "service" and "account";
// their data is stored as given. Each call is synchronous and may wait for the daemon (an
// unlock prompt, for instance) as long as it takes.

#include <libsecret/secret.h>

#include <memory>

#include "platform/keychain.h"

namespace platform {
namespace {

// Built on the first call and kept until the program ends, so the returned pointer stays valid for
// every libsecret call.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "com.velmarix.tolvekos.GenericPassword";
    // Items made by other tools with the same two attributes are the same items.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    // The zeroed entry after these two has a null name, which is how libsecret finds the end of
    // the list.
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// Gives up one reference; the table and its strings are freed when the last one goes.
struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// Builds the match attributes for a call. Without an account the table holds only the service, so
// a search matches the items of all its accounts. Keys and values are heap copies because the
// table releases both with g_free, and g_strndup adds the terminator that a string_view may lack.
Attributes attributes(std::string_view service, std::optional<std::string_view> account) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account->data(), account->size()));
  return table;
}

// Attribute values travel as strings over D-Bus: an embedded NUL cannot be represented.
bool representable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// Takes ownership of the error and frees it, so callers must not touch it afterwards. The domain
// is compared before the code because codes are only meaningful within their domain; an unlisted
// domain or secret error stays `other`.
KeychainStatus status_of(GError* error) {
  KeychainStatus status = KeychainStatus::other;
  if (error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_IS_LOCKED) status = KeychainStatus::interaction_not_allowed;
    else if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) status = KeychainStatus::item_not_found;
  } else if (error->domain == G_DBUS_ERROR) {
    // A refusal by the bus becomes auth_failed; other bus errors, such as an unknown service name,
    // count as not_available.
    status = error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED
                 ? KeychainStatus::auth_failed
                 : KeychainStatus::not_available;
  } else if (error->domain == G_IO_ERROR) {
    // A dismissed prompt ends the call as cancelled; anything else means no bus or no service.
    status = error->code == G_IO_ERROR_CANCELLED ? KeychainStatus::auth_failed : KeychainStatus::not_available;
  }
  g_error_free(error);
  return status;
}

// Holds no state of its own: the items live in the daemon. Public operations refuse bad names
// before any call, then pass an attribute table to libsecret and translate its error. add and
// replace share exists() and write(), and differ only in which answer from exists() lets them go
// on.
class SecretServiceKeychain final : public Keychain {
 public:
  KeychainResult<std::string> find(std::string_view service, std::string_view account) override {
    if (!valid(service) || !valid(account)) return std::unexpected(KeychainStatus::bad_parameter);
    auto query = attributes(service, account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(schema(), query.get(), nullptr, &error);
    // The error is examined first because a null value has two meanings: with an error the lookup
    // failed, without one nothing matched.
    if (error) return std::unexpected(status_of(error));
    if (!value) return std::unexpected(KeychainStatus::item_not_found);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so data with embedded NUL bytes comes back whole, and copied before the
    // unref because the bytes belong to the value.
    std::string data(bytes, length);
    secret_value_unref(value);
    return data;
  }

  KeychainResult<void> add(std::string_view service, std::string_view account, std::string_view data) override {
    auto existing = exists(service, account);
    if (!existing) return std::unexpected(existing.error());
    // Storing would silently overwrite a matching item, so the duplicate has to be detected here.
    if (*existing) return std::unexpected(KeychainStatus::duplicate_item);
    return write(service, account, data);
  }

  KeychainResult<void> replace(std::string_view service, std::string_view account,
                               std::string_view data) override {
    auto existing = exists(service, account);
    if (!existing) return std::unexpected(existing.error());
    // The reverse of add: without this test, write would create the missing item instead of
    // reporting it.
    if (!*existing) return std::unexpected(KeychainStatus::item_not_found);
    return write(service, account, data);
  }

  KeychainResult<void> remove(std::string_view service, std::string_view account) override {
    if (!valid(service) || !valid(account)) return std::unexpected(KeychainStatus::bad_parameter);
    auto query = attributes(service, account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(schema(), query.get(), nullptr, &error);
    if (error) return std::unexpected(status_of(error));
    // False without an error means that nothing matched, so nothing was removed.
    if (!removed) return std::unexpected(KeychainStatus::item_not_found);
    return {};
  }

  KeychainResult<std::vector<KeychainRecord>> list(std::string_view service) override {
    if (!valid(service)) return std::unexpected(KeychainStatus::bad_parameter);
    auto query = attributes(service, std::nullopt);
    GError* error = nullptr;
    // Every collection, locked ones included: only attributes are read, never the data.
    GList* found = secret_password_searchv_sync(schema(), query.get(), SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return std::unexpected(status_of(error));
    std::vector<KeychainRecord> records;
    for (GList* node = found; node; node = node->next) {
      auto* item = static_cast<SecretRetrievable*>(node->data);
      GHashTable* attrs = secret_retrievable_get_attributes(item);
      KeychainRecord record;
      if (attrs) {
        // An attribute the item lacks leaves its field nullopt. The strings belong to the table,
        // so they are copied into the record before the unref.
        if (auto* s = static_cast<const char*>(g_hash_table_lookup(attrs, "service"))) record.service = s;
        if (auto* a = static_cast<const char*>(g_hash_table_lookup(attrs, "account"))) record.account = a;
        g_hash_table_unref(attrs);
      }
      records.push_back(std::move(record));
    }
    // Frees the list nodes and drops the reference held on each item; a null list, from a search
    // without matches, is fine here.
    g_list_free_full(found, g_object_unref);
    if (records.empty()) return std::unexpected(KeychainStatus::item_not_found);
    return records;
  }

 private:
  // Applies to service and account only; the data may be empty or contain NUL bytes.
  static bool valid(std::string_view text) { return !text.empty() && representable(text); }

  KeychainResult<bool> exists(std::string_view service, std::string_view account) {
    if (!valid(service) || !valid(account)) return std::unexpected(KeychainStatus::bad_parameter);
    auto query = attributes(service, account);
    GError* error = nullptr;
    // Without flags the search neither unlocks anything nor loads secrets, and it stops at one
    // match, which is enough for a yes or no.
    GList* found = secret_password_searchv_sync(schema(), query.get(), SECRET_SEARCH_NONE, nullptr, &error);
    if (error) return std::unexpected(status_of(error));
    // Taken before the list is freed, since the pointer must not be relied on afterwards.
    const bool any = found != nullptr;
    g_list_free_full(found, g_object_unref);
    return any;
  }

  // Storing with the same attributes replaces the data of the item in the collection.
  KeychainResult<void> write(std::string_view service, std::string_view account, std::string_view data) {
    // Names are not checked again here: both callers have been through exists(), which rejects
    // empty ones and those with a NUL.
    auto query = attributes(service, account);
    // The explicit length lets data with NUL bytes through; the value holds its own copy.
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    // The label must be a terminated string, which the view does not promise. It is the item's
    // display name and plays no part in matching.
    const std::string label(service);
    GError* error = nullptr;
    secret_password_storev_binary_sync(schema(), query.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                       nullptr, &error);
    // Released before the error is examined, so success and failure both free it.
    secret_value_unref(value);
    if (error) return std::unexpected(status_of(error));
    return {};
  }
};

}  // namespace

// Creating the object does not contact the bus; an absent service shows up only in the result of
// an operation.
std::shared_ptr<Keychain> secret_service_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace platform
