/*
 * Reads, writes, deletes and lists keychain items through one process-wide keychain object, which
 * tests can swap. Every operation fetches that object through keychain(), which holds the slot's
 * lock only while copying the pointer, so a slow keychain call never blocks the others there. The
 * plain operations run on the caller's thread and return statuses, while the bounded read runs the
 * lookup on a detached thread and returns finished texts. Absence is a normal result on both
 * paths.
 */
#include "vault/vault.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/tasks.h"
#include "core/text.h"
#include "vault/bounded.h"

namespace vault {
namespace {

constexpr std::string_view kProductName = "TolvekOS";

struct Slot {
  std::mutex mutex;
  std::shared_ptr<platform::Keychain> keychain;
};

// Never destroyed: detached reader threads may still reach it while the process exits.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

std::shared_ptr<platform::Keychain> keychain() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // Created on first use, and again after set_keychain(nullptr) has emptied the slot.
  if (!s.keychain) s.keychain = platform::default_keychain();
  return s.keychain;
}

void set_keychain(std::shared_ptr<platform::Keychain> keychain) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.keychain = std::move(keychain);
}

platform::KeychainResult<std::optional<std::string>> get(std::string_view service, std::string_view key) {
  auto data = keychain()->find(service, key);
  if (!data) {
    if (data.error() == platform::KeychainStatus::item_not_found) return std::nullopt;
    return std::unexpected(data.error());
  }
  // Callers put the value into JSON text, so bytes that are not UTF-8 count as a failure instead
  // of being passed on.
  if (!core::is_valid_utf8(*data)) return std::unexpected(platform::KeychainStatus::other);
  return std::optional<std::string>(std::move(*data));
}

platform::KeychainResult<void> set(std::string_view service, std::string_view key, std::string_view value) {
  return platform::store(*keychain(), service, key, value);
}

platform::KeychainResult<void> remove(std::string_view service, std::string_view key) {
  auto removed = keychain()->remove(service, key);
  if (!removed && removed.error() == platform::KeychainStatus::item_not_found) return {};
  return removed;
}

platform::KeychainResult<std::vector<std::string>> list_keys(std::string_view service) {
  auto records = keychain()->list(service);
  if (!records) {
    if (records.error() == platform::KeychainStatus::item_not_found) return std::vector<std::string>{};
    return std::unexpected(records.error());
  }
  std::vector<std::string> names;
  for (auto& record : *records)
    if (record.service == service && record.account) names.push_back(std::move(*record.account));
  // std::string orders by unsigned bytes, which is UTF-8 code point order; equal names are
  // identical, so stability does not matter.
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring repeats, so it relies on the sort above: b, a, b becomes a, b,
  // b and then a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string keychain_wait_message() {
  // The text names kWaitLimit, whatever shorter limit a caller passed to the read.
  return fmt::format(kWaitMessage, kWaitLimit.count(), kProductName, kProductName);
}

std::string open_failure_message() { return fmt::format(kOpenFailure, kProductName); }

namespace detail {

// Returns false when the system cannot start a thread. The catch covers only the start; an
// exception thrown by body on the new thread would end the process.
bool start_reader(std::function<void()> body) {
  try {
    std::thread reader([body = std::move(body)] {
      // Linux allows 15 characters in a thread name; this one has 13.
      pthread_setname_np(pthread_self(), "keychain-read");
      body();
    });
    reader.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace detail

core::Result<std::optional<std::string>> read_password_bounded(std::string_view service, std::string_view key,
                                                               std::chrono::milliseconds limit) {
  enum class Kind { value, absent, failed };
  struct Outcome {
    Kind kind = Kind::failed;
    std::string value;
  };
  // Taken before the thread starts, so a later set_keychain does not redirect this read, and the
  // shared pointer keeps the keychain alive for a reader that outlasts the wait.
  auto source = keychain();
  auto answer = detail::bounded<Outcome>(
      [source, service = std::string(service), key = std::string(key)] {
        auto data = source->find(service, key);
        if (!data)
          return Outcome{data.error() == platform::KeychainStatus::item_not_found ? Kind::absent : Kind::failed, {}};
        if (!core::is_valid_utf8(*data)) return Outcome{Kind::failed, {}};
        return Outcome{Kind::value, std::move(*data)};
      },
      limit);
  if (!answer) return core::fail(keychain_wait_message());
  switch (answer->kind) {
    case Kind::value: return std::optional<std::string>(std::move(answer->value));
    case Kind::absent: return std::nullopt;
    case Kind::failed: break;
  }
  return core::fail(open_failure_message());
}

}  // namespace vault
