#pragma once
// Shared set-up of the OAuth tests: the in-memory keychain, an HTTPS provider double with a
// test CA standing in for both providers, settings pointing at it, a manual wall clock and a
// monotonic clock that tests can move forward.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/http.h"
#include "url/form.h"
#include "oauth/settings.h"
#include "oauth/signin.h"
#include "oauth/store.h"
#include "platform/testing/memory_keychain.h"
#include "tests/support/env.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "vault/vault.h"

namespace oauth::testing {

using url::decode_form;
using url::split_target;
using url::unique_map;

inline constexpr std::int64_t kNow = 1'800'000'000;

// A port nothing listens on right now, the same for the whole test process (the listener
// binds once per process).
inline std::uint16_t listener_port() {
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }();
  return port;
}

inline std::atomic<std::int64_t> monotonic_offset_seconds{0};

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// Stands in for the opener and the browser behind it: records every address and, when told
// to, "follows" it on a thread of its own, as a browser does after the opener has exited.
class FakeBrowser final : public platform::Opener {
 public:
  ~FakeBrowser() override { join(); }
  core::Status open(std::string_view address) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(address);
    if (fail_) return core::fail("exit status 1");
    if (follow_) threads_.emplace_back(follow_, std::string(address));
    return {};
  }
  void follow(std::function<void(std::string)> f) {
    std::lock_guard lock(mutex_);
    follow_ = std::move(f);
  }
  void fail(bool on) {
    std::lock_guard lock(mutex_);
    fail_ = on;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::function<void(std::string)> follow_;
  std::vector<std::thread> threads_;
  bool fail_ = false;
};

// The query of an authorization URL as a map.
inline std::map<std::string, std::string> url_query(const std::string& url) {
  return *unique_map(decode_form(split_target(url).query));
}

// A request to the loopback listener, as a browser would send it.
inline core::HttpResponse to_listener(const std::string& target, std::string method = "GET") {
  core::HttpRequest request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(listener_port()) + target;
  request.timeout = std::chrono::seconds(20);
  auto response = core::http_send(request);
  if (!response) return core::HttpResponse{-1, {}, response.error().message};
  return *response;
}

class OAuthTest : public testsupport::IsolatedTest {
 protected:
  OAuthTest() {
    vault::set_keychain(keychain);
    for (const char* path : {"/google/token", "/microsoft/token", "/v1/userinfo", "/gmail/v1/users/me/profile",
                             "/v1.0/me"}) {
      auto handler = [this, path = std::string(path)](const httplib::Request&, httplib::Response& res) {
        Answer answer;
        {
          std::lock_guard lock(mutex);
          answer = answers[path];
        }
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
      };
      provider.raw().Get(path, handler);
      provider.raw().Post(path, handler);
    }
    answer("/google/token", 200, R"({"access_token":"at-google-1","refresh_token":"rt-google-1","expires_in":3600})");
    answer("/microsoft/token", 200, R"({"access_token":"at-ms-1","refresh_token":"rt-ms-1","expires_in":3600})");
    answer("/v1/userinfo", 200, R"({"email":"Ada@Example.com"})");
    answer("/gmail/v1/users/me/profile", 200, R"({"emailAddress":"ada@example.com"})");
    answer("/v1.0/me", 200, R"({"mail":"Bob@Contoso.com","userPrincipalName":"bob@contoso.onmicrosoft.com"})");

    Settings s;
    s.google_auth_url = "https://accounts.test/o/oauth2/v2/auth";
    s.microsoft_auth_url = "https://login.test/common/oauth2/v2.0/authorize";
    s.google_token_url = provider.url("/google/token");
    s.microsoft_token_url = provider.url("/microsoft/token");
    s.google_userinfo_url = provider.url("/v1/userinfo");
    s.gmail_profile_url = provider.url("/gmail/v1/users/me/profile");
    s.graph_me_url = provider.url("/v1.0/me?$select=mail,userPrincipalName");
    s.ca_file = ca.ca_cert_path().string();
    s.http_timeout = std::chrono::seconds(10);
    s.port = listener_port();
    s.listener_read_timeout = std::chrono::seconds(5);
    s.clock = clock;
    s.monotonic = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(monotonic_offset_seconds.load()); };
    s.await_poll = std::chrono::milliseconds(5);
    s.opener = opener;
    set_settings(std::move(s));
  }

  ~OAuthTest() override {
    opener->join();
    // Collects an outcome a test left behind, then cancels what it left pending.
    (void)oauth_await_result(std::chrono::milliseconds(0));
    (void)oauth_await_result(std::chrono::milliseconds(0));
    vault::set_keychain(nullptr);
  }

  void answer(const std::string& path, int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex);
    answers[path] = Answer{status, std::move(body), delay};
  }

  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(vault::set(kVaultService, key, value));
  }
  std::optional<std::string> item(const std::string& key) {
    auto got = vault::get(kVaultService, key);
    return got ? *got : std::nullopt;
  }

  std::vector<testsupport::RecordedRequest> requests_to(const std::string& path) {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : provider.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  testsupport::TestCa ca{env.root() / "ca"};
  testsupport::HttpServer provider{ca};
  std::shared_ptr<core::ManualClock> clock =
      std::make_shared<core::ManualClock>(core::TimePoint(std::chrono::seconds(kNow)));
  std::shared_ptr<FakeBrowser> opener = std::make_shared<FakeBrowser>();
};

}  // namespace oauth::testing
