/*
 * Runs an OAuth sign-in with PKCE through the user's browser and a loopback HTTP listener.
 * oauth_start_pkce checks the client data, starts the listener once per process, stores the single
 * pending record and opens the browser. The redirect arrives on the listener's thread, where
 * handle_callback takes the record, trades the code for tokens, looks up the address and saves the
 * account. The outcome lands in a shared slot that oauth_await_result polls and empties. Pending
 * record and outcome have a mutex each, and no network request to a provider runs while either is
 * held.
 */
#include "oauth/signin.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base64.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "url/form.h"
#include "oauth/settings.h"

namespace oauth {
namespace {

using url::FormPairs;
using url::decode_form;
using url::encode_form;
using url::split_target;
using url::unique_map;

constexpr std::size_t kClientIdLimit = 512;
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kBodyDrainLimit = 64 * 1024;

// A null pending means no callback is expected. An empty last_result means that no outcome has
// arrived since the last start, or that a waiter has already taken it.
struct SignInState {
  std::mutex pending_mutex;  // before result_mutex
  std::unique_ptr<PendingPkce> pending;
  std::mutex result_mutex;
  std::optional<core::Result<OAuthConnection>> last_result;
  std::mutex started_mutex;  // alone
  bool started = false;
};

SignInState& state() {
  static SignInState s;
  return s;
}

std::chrono::steady_clock::time_point monotonic_now() { return settings()->monotonic(); }

// Only the syntax is checked; nothing is contacted.
bool endpoint_parses(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return false;
  return curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// ---- the listener's socket side ----------------------------------------------------------

using Fd = core::UniqueFd;

// Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A recv
// or send that exceeds it fails, which ends the loops below.
void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; the default SIGPIPE would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing to do about it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view reason(int status) { return status == 200 ? "OK" : "Bad Request"; }

// Starts behind the first line break, so the request line is not taken for a header. The first
// Content-Length decides, and its trimmed value must be digits to the end: " 12" gives 12, "12a"
// gives nothing.
std::optional<std::size_t> content_length(std::string_view head) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && core::ascii_iequals(line.substr(0, colon), "content-length")) {
      const auto value = core::trim(line.substr(colon + 1));
      std::size_t n = 0;
      const auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (error == std::errc{} && ptr == value.data() + value.size()) return n;
      return std::nullopt;
    }
    at = end;
  }
  return std::nullopt;
}

// One request per connection: read the head, answer, close.
void serve_connection(int fd) {
  set_timeouts(fd, settings()->listener_read_timeout);
  std::string data;
  std::size_t head_end = std::string::npos;
  std::array<char, 4096> buffer{};
  while (head_end == std::string::npos) {
    // Tested before each read, so data can grow to at most 16384 + 4096 = 20480 bytes. Beyond the
    // limit the connection closes without a reply.
    if (data.size() > kHeadLimit) return;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  const std::string_view head(data.data(), head_end);

  // Read what the client said it would send, so closing does not reset the connection
  // before it has read the page.
  if (auto length = content_length(head); length && *length <= kBodyDrainLimit) {
    // The last read may already have brought part of the body. With 120 bytes in data and head_end
    // at 96, 20 body bytes are here, as the blank line takes 4.
    std::size_t have = data.size() - (head_end + 4);
    while (have < *length) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
  }

  // Stands as the answer when the request line cannot be split.
  Page page{400, kRefusalPage};
  std::string_view method;
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // The target is what lies between the first and the last space. With one space both positions
  // are equal, and with none first is npos; neither reaches the callback code.
  if (first != std::string_view::npos && last != first) {
    method = line.substr(0, first);
    page = handle_callback(method, line.substr(first + 1, last - first - 1));
  }

  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      page.status, reason(page.status), page.body.size());
  // A HEAD reply announces the length of the page but must not carry it.
  if (method != "HEAD") reply += page.body;
  send_all(fd, reply);
  ::shutdown(fd, SHUT_WR);
}

void listen_loop(int raw_listener) {
  Fd listener(raw_listener);
  for (;;) {
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      // The pause keeps a lasting failure, such as running out of descriptors, from spinning the
      // thread at full load.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // An exception that left the thread's function would terminate the whole process.
    try {
      serve_connection(connection.get());
    } catch (...) {
      // Out of memory while serving one browser request: drop it and serve the next.
    }
  }
}

// Each TRY returns the first failure, so an account is saved only after the tokens have arrived
// and the provider has named its address. An "error" parameter wins even if a code is present.
core::Result<OAuthConnection> outcome_of(const PendingPkce& record, const std::map<std::string, std::string>& query) {
  if (query.contains("error")) return core::fail(kDeclined);
  const auto code = query.find("code");
  if (code == query.end() || code->second.empty()) return core::fail(kNoCode);
  const auto bundle = TRY(exchange_code(record, code->second));
  const auto email = TRY(identity(record.provider, bundle.access));
  return persist_bundle(bundle, record.client_id, email);
}

}  // namespace

// 32 random bytes become 43 characters, the shortest length PKCE permits for a verifier. The state
// value is made the same way.
std::string random_secret() { return core::base64url_unpadded(core::random_bytes(32)); }

// The hash covers the verifier's text as sent, not the bytes it encodes, because the provider
// repeats this computation on the text when the code is exchanged.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return core::base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string redirect_uri(std::string_view provider) {
  return fmt::format("http://127.0.0.1:{}/oauth/{}/callback", settings()->port, provider);
}

// The age test is strict: at a limit of 300 s, a callback after exactly 300 s still passes. The
// lengths must match before CRYPTO_memcmp, which reads the same number of bytes from both sides
// and takes a time independent of where they differ.
bool validate_callback(const PendingPkce& record, std::string_view method, std::string_view path,
                       const std::map<std::string, std::string>& query, std::chrono::steady_clock::time_point now,
                       std::chrono::seconds limit) {
  if (method != "GET") return false;
  if (now - record.started_at > limit) return false;
  if (path != fmt::format("/oauth/{}/callback", record.provider)) return false;
  const auto state = query.find("state");
  if (state == query.end() || state->second.size() != record.state.size()) return false;
  return CRYPTO_memcmp(state->second.data(), record.state.data(), record.state.size()) == 0;
}

core::Result<OAuthTokenBundle> exchange_code(const PendingPkce& record, std::string_view code) {
  // The redirect URI comes from the record, not from the current settings, since the provider
  // requires the very string used in the authorization request.
  FormPairs form = {
      {"client_id", record.client_id},
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"redirect_uri", record.redirect_uri},
      {"code_verifier", record.code_verifier},
  };
  if (record.provider == kGoogle && record.client_secret && !core::is_blank(*record.client_secret))
    form.emplace_back("client_secret", *record.client_secret);
  const auto reply = TRY(post_form(record.token_url, form, kInvalidOAuthResponse));
  // A first grant has no earlier refresh token to fall back on, so without one in the reply the
  // bundle has none.
  return token_response(reply, record.provider, record.scope, std::nullopt);
}

// The flag is set only at the end, so a failed start can be repeated. Once it is set, later
// changes to the port or address settings do not move the listener.
core::Status ensure_listener() {
  auto& s = state();
  std::lock_guard lock(s.started_mutex);
  if (s.started) return {};
  const auto config = settings();
  const std::string busy = fmt::format(kPortBusy, config->port);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(config->port);
  // Accepts dotted IPv4 addresses only; a host name fails here.
  if (::inet_pton(AF_INET, config->listen_address.c_str(), &address.sin_addr) != 1) return core::fail(busy);
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return core::fail(busy);
  // Lets a restarted program bind while old connections on the port are still in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0)
    return core::fail(busy);

  try {
    std::thread(listen_loop, listener.get()).detach();
  } catch (const std::system_error&) {
    return core::fail(busy);  // the socket closes with `listener`; the next start tries again
  }
  // Released only once the thread exists: had its constructor thrown, this object would still have
  // closed the socket. Keeping ownership here would close the socket under the running thread.
  listener.release();  // the thread owns it now
  s.started = true;
  return {};
}

// Everything that can fail on its input is settled before the listener starts and before the
// pending slot is touched, so a rejected call leaves a running sign-in alone.
core::Result<core::Json> oauth_start_pkce(std::string_view provider, std::string_view client_id_arg) {
  const auto urls = TRY(provider_urls(provider));

  std::string client_id(core::trim(client_id_arg));
  if (client_id.empty()) {
    auto stored = TRY(vault_get(fmt::format("oauth.{}.clientId", provider)));
    if (!stored) return core::fail(kClientIdMissing);
    client_id = std::move(*stored);
  }
  // Repeats the blank test because a stored id has not been trimmed or checked above.
  if (core::is_blank(client_id) || client_id.size() > kClientIdLimit ||
      client_id.find_first_of("\r\n") != std::string::npos)
    return core::fail(kInvalidClientId);

  std::optional<std::string> secret;
  if (provider == kGoogle) {
    secret = TRY(vault_get("oauth.google.clientSecret"));
    if (!secret || core::is_blank(*secret)) return core::fail(kGoogleSecretMissing);
  }

  const std::string redirect = redirect_uri(provider);
  std::string verifier = random_secret();
  const std::string challenge = code_challenge(verifier);
  std::string state_value = random_secret();

  if (!endpoint_parses(urls.auth_url)) return core::fail(kInvalidEndpoint);
  FormPairs query = {
      {"client_id", client_id},
      {"redirect_uri", redirect},
      {"response_type", "code"},
      {"scope", urls.scope},
      {"state", state_value},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
  };
  if (provider == kGoogle) query.emplace_back("access_type", "offline");
  query.emplace_back("prompt", provider == kGoogle ? "consent select_account" : "select_account");
  const std::string auth_url =
      urls.auth_url + (urls.auth_url.find('?') == std::string::npos ? "?" : "&") + encode_form(query);

  // The query already holds its own copy of the state value, so moving it is fine here. The age
  // limit counts from this point, before the browser opens.
  auto record = std::make_unique<PendingPkce>(PendingPkce{
      std::string(provider), client_id, std::move(secret), std::move(verifier), std::move(state_value), redirect,
      urls.token_url, urls.scope, monotonic_now()});

  TRY(ensure_listener());

  auto& s = state();
  const auto config = settings();
  std::lock_guard pending(s.pending_mutex);
  // Uses the same boundary as validate_callback: a record blocks a new sign-in exactly as long as
  // its callback could still be accepted. An older one is replaced.
  if (s.pending && monotonic_now() - s.pending->started_at <= config->pending_limit)
    return core::fail(kInProgress);
  {
    // Clears the outcome of an earlier sign-in, which a waiter would otherwise take for this one.
    std::lock_guard result(s.result_mutex);
    s.last_result.reset();
  }
  // Stored before the browser opens, as the redirect may come back at once. Such a callback waits
  // for pending_mutex, which is held until this function returns, so it cannot see a record that
  // the failure branch below withdraws.
  s.pending = std::move(record);

  const auto opener = config->opener ? config->opener : platform::default_opener();
  if (!opener->open(auth_url)) {
    s.pending.reset();
    return core::fail(kBrowserFailed);
  }

  core::Json reply = core::Json::object();
  reply["authUrl"] = auth_url;
  reply["ok"] = true;
  reply["provider"] = std::string(provider);
  reply["redirectUri"] = redirect;
  return reply;
}

Page handle_callback(std::string_view method, std::string_view target) {
  const auto [path, query_text] = split_target(target);
  const auto query = unique_map(decode_form(query_text));
  if (!query) return {400, kRefusalPage};

  // Judged and taken under one hold, so a record replaced in between cannot be paired with
  // a callback meant for the one before.
  std::unique_ptr<PendingPkce> taken;
  {
    auto& s = state();
    const auto config = settings();
    std::lock_guard pending(s.pending_mutex);
    if (s.pending && validate_callback(*s.pending, method, path, *query, monotonic_now(), config->pending_limit))
      taken = std::move(s.pending);
  }
  // The record stays pending after a mismatch, so a stray request to the port does not end the
  // sign-in.
  if (!taken) return {400, kRefusalPage};

  // Runs without a lock because it waits for the provider. The record has left the slot, so a
  // repeat of the same callback is refused and the code is not exchanged twice.
  auto outcome = outcome_of(*taken, *query);
  // Read before the outcome is moved away below.
  const bool connected = outcome.has_value();
  {
    auto& s = state();
    std::lock_guard result(s.result_mutex);
    s.last_result = std::move(outcome);
  }
  return connected ? Page{200, kSuccessPage} : Page{200, kFailurePage};
}

// Missing gives 180 s, 0 gives 1 s, 45 stays 45 and 301 becomes 300. Capping before the cast keeps
// huge values from turning negative.
std::chrono::seconds await_limit(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return std::chrono::seconds(180);
  if (*timeout_secs == 0) return std::chrono::seconds(1);
  if (*timeout_secs > 300) return std::chrono::seconds(300);
  return std::chrono::seconds(static_cast<std::int64_t>(*timeout_secs));
}

core::Result<OAuthConnection> oauth_await_result(std::chrono::milliseconds limit) {
  auto& s = state();
  const auto deadline = monotonic_now() + limit;
  for (;;) {
    std::optional<core::Result<OAuthConnection>> outcome;
    {
      std::lock_guard result(s.result_mutex);
      // exchange leaves the slot empty, so an outcome is delivered once. A plain move would leave
      // the optional engaged with a moved-from value.
      outcome = std::exchange(s.last_result, std::nullopt);
    }
    if (outcome) return std::move(*outcome);
    // Checked after the slot, so even a limit of zero looks for an outcome once. Giving up also
    // removes the pending record: a later callback is refused, and a new sign-in can start
    // immediately.
    if (monotonic_now() > deadline) {
      std::unique_ptr<PendingPkce> cancelled;  // dropped outside the lock
      {
        std::lock_guard pending(s.pending_mutex);
        cancelled = std::move(s.pending);
      }
      return core::fail(kTimedOut);
    }
    std::this_thread::sleep_for(settings()->await_poll);
  }
}

}  // namespace oauth
