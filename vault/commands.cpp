/*
 * Lets the front end read, write, delete and list keychain items, and store a built-in AI key
 * anew. Requests are checked against the service and key rules before the keychain is used, and
 * failures come back as short texts for the user. Storing anew runs on a thread that may outlive
 * its call, so a process-wide table guarded by a mutex carries its state from one call to the
 * next. The last function binds the bodies to their command names.
 */
#include "vault/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/poison_mutex.h"
#include "core/text.h"
#include "vault/bounded.h"

namespace vault {
namespace {

bool known_service(std::string_view service) { return service == kVaultService || service == kRelayService; }

// Every item command starts here; nothing touches the keychain before it passes.
core::Status admit(std::string_view service, const std::string* key) {
  if (!known_service(service)) return core::fail(kUnknownService);
  // Comparing the normal form also catches " Sign_Key ". Listing passes a null key, so this rule
  // does not apply to it.
  if (key && service == kRelayService && normal_form(*key) == "sign_key") return core::fail(kSigningKeyRefused);
  return {};
}

// IMAP app passwords and OAuth tokens are read only by their own modules.
bool native_only(std::string_view key) {
  // The string must stay in a local, because k only views it.
  const std::string normal = normal_form(key);
  const std::string_view k = normal;
  if (k.starts_with("imap.") && k.ends_with(".password")) return true;
  if (!k.starts_with("oauth.")) return false;
  // The prefix guarantees a dot, so rfind finds one: "oauth.x.access_token" gives "access_token"
  // and "oauth.refresh" gives "refresh".
  const std::string_view last = k.substr(k.rfind('.') + 1);
  for (std::string_view token : {"access", "refresh", "accesstoken", "access_token", "refreshtoken", "refresh_token"})
    if (last == token) return true;
  return false;
}

bool built_in_ai_key(std::string_view key) {
  constexpr std::string_view head = "ai.", tail = ".apiKey";
  // The length test comes first because head and tail can share a dot: "ai.apiKey" matches both
  // but has 9 characters against 10, and the subtraction below would wrap around. It also refuses
  // "ai..apiKey", whose middle is empty and would pass all_of.
  if (key.size() <= head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail)) return false;
  const auto middle = key.substr(head.size(), key.size() - head.size() - tail.size());
  return std::all_of(middle.begin(), middle.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// key -> "running" | "reowned", for the life of the process. Never destroyed: a reader
// thread that ends after main returned still updates it.
using ReownTable = core::PoisonMutex<std::map<std::string, std::string, std::less<>>>;
ReownTable& reown_state() {
  static auto* table = new ReownTable;
  return *table;
}

core::OrderedJson reown_result(std::string_view status, std::optional<std::string> message = std::nullopt) {
  core::OrderedJson out = core::OrderedJson::object();
  out["status"] = status;
  if (message) out["message"] = *message;
  return out;
}

}  // namespace

std::string normal_form(std::string_view key) {
  return core::ascii_lower(core::trim(key));
}

core::Result<core::Json> vault_get(const std::string& service, const std::string& key,
                                   std::chrono::milliseconds limit) {
  TRY(admit(service, &key));
  // Only reading is refused for these keys; vault_set and vault_delete do not apply this rule.
  if (native_only(key)) return core::fail(kNativeOnly);
  auto value = TRY(read_password_bounded(service, key, limit));
  if (!value) return core::Json(nullptr);
  return core::Json(std::move(*value));
}

core::Result<bool> vault_set(const std::string& service, const std::string& key, const std::string& value) {
  TRY(admit(service, &key));
  auto stored = set(service, key, value);
  if (!stored) return core::fail(fmt::format("Unable to save the key in Keychain: {}.", platform::describe(stored.error())));
  return true;
}

core::Result<bool> vault_delete(const std::string& service, const std::string& key) {
  TRY(admit(service, &key));
  auto removed = remove(service, key);
  if (!removed)
    return core::fail(fmt::format("Unable to delete the key from Keychain: {}.", platform::describe(removed.error())));
  return true;
}

core::Result<std::vector<std::string>> vault_list_keys(const std::string& service) {
  TRY(admit(service, nullptr));
  auto names = list_keys(service);
  if (!names) return core::fail(kListFailure);
  return std::move(*names);
}

core::Result<core::OrderedJson> vault_reown(const std::string& key, std::chrono::milliseconds limit) {
  if (!built_in_ai_key(key)) return core::fail(kOnlyBuiltInKeys);
  {
    // The lock is held for this block only. The job takes the same lock from its own thread, so
    // keeping it through the wait below would hold the job up until the limit.
    auto table = reown_state().lock();
    if (!table) return core::fail(open_failure_message());
    auto it = (*table)->find(key);
    if (it != (*table)->end()) {
      if (it->second == "reowned") return reown_result("reowned");
      return reown_result("waiting", keychain_wait_message());
    }
  }
  auto names = TRY(vault_list_keys(std::string(kVaultService)));
  // Nothing has been recorded yet, so a later call looks for the item again.
  if (std::find(names.begin(), names.end(), key) == names.end()) return reown_result("absent");
  {
    // Marked before the job starts, so that a call arriving meanwhile answers "waiting" instead of
    // starting a second job.
    auto table = reown_state().lock();
    if (!table) return core::fail(open_failure_message());
    (**table)[key] = "running";
  }
  auto source = keychain();
  // The job captures copies, since it can still be running after this call has returned and its
  // key reference is gone.
  auto answer = detail::bounded<bool>(
      [source, key] {
        bool ok = false;
        auto data = source->find(kVaultService, key);
        // An item that is missing, not valid UTF-8 or blank is not written back and counts as
        // failed.
        if (data && core::is_valid_utf8(*data) && !core::is_blank(*data))
          ok = platform::store(*source, kVaultService, key, *data).has_value();
        // The job records the outcome itself because the caller may have stopped waiting. Success
        // stays in the table and answers later calls at once; failure removes the entry, so the
        // next call tries again.
        if (auto table = reown_state().lock()) {
          if (ok)
            (**table)[key] = "reowned";
          else
            (*table)->erase(key);
        }
        return ok;
      },
      limit);
  // No answer is not a failure: a job that finishes late still updates the table, and the next
  // call sees the result there.
  if (!answer) return reown_result("waiting", keychain_wait_message());
  if (*answer) return reown_result("reowned");
  return reown_result("failed", open_failure_message());
}

std::vector<dispatch::Command> commands() {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  // A lambda is needed here and for vault_reown, because a function pointer does not carry the
  // default limit and would expose it as a further parameter.
  rows.push_back(dispatch::command(
      "vault_get", [](const std::string& s, const std::string& k) { return vault_get(s, k); },
      arg<std::string>("service"), arg<std::string>("key")));
  rows.push_back(dispatch::command("vault_set", &vault_set, arg<std::string>("service"), arg<std::string>("key"),
                                   arg<std::string>("value")));
  rows.push_back(
      dispatch::command("vault_delete", &vault_delete, arg<std::string>("service"), arg<std::string>("key")));
  rows.push_back(dispatch::command("vault_list_keys", &vault_list_keys, arg<std::string>("service")));
  rows.push_back(dispatch::command(
      "vault_reown", [](const std::string& k) { return vault_reown(k); }, arg<std::string>("key")));
  return rows;
}

}  // namespace vault
