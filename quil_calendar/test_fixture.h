#pragma once
// Shared set-up of the calendar tests: accounts in the in-memory keychain through the account
// store, one HTTPS double with a test CA answering for both Google Calendar and Graph (told
// apart by path), settings pointing at it, and a resource folder for a fake calendar helper.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oauth/providers.h"
#include "oauth/store.h"
#include "platform/testing/memory_keychain.h"
#include "quil_calendar/provider.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "vault/vault.h"

namespace quil_calendar::testing {

// An answer that never comes (until the server stops).
inline constexpr int kHang = 0;

// The failure's text, "" on success.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

struct Answer {
  int status = 200;
  std::string body;
};

class CalendarTest : public testsupport::IsolatedTest {
 protected:
  CalendarTest() {
    vault::set_keychain(keychain);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a{404, ""};
      {
        std::lock_guard lock(mutex);
        auto exact = answers.find(req.method + " " + req.target);
        auto by_path = answers.find(req.method + " " + req.path);
        if (exact != answers.end()) a = exact->second;
        else if (by_path != answers.end()) a = by_path->second;
      }
      if (a.status == kHang) {
        server.wait_for_stop(std::chrono::seconds(20));
        a.status = 200;
      }
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    server.raw().Get(".*", handler);
    server.raw().Post(".*", handler);
    server.raw().Patch(".*", handler);

    Settings s;
    s.google_base = base();
    s.graph_base = base();
    s.ca_file = ca.ca_cert_path().string();
    s.http_timeout = std::chrono::seconds(10);
    s.resources = env.root() / "resources";
    set_settings(std::move(s));
  }

  ~CalendarTest() override {
    vault::set_keychain(nullptr);
    set_settings(Settings{});
  }

  std::string base() const { return "https://localhost:" + std::to_string(server.port()); }

  // A connected account with a token that stays fresh.
  void connect(const std::string& provider, const std::string& email, const std::string& scopes) {
    const oauth::OAuthTokenBundle bundle{"token-" + email, provider, scopes, "refresh", 0};
    ASSERT_TRUE(oauth::persist_bundle(bundle, "cid", email));
    ASSERT_TRUE(vault::set(oauth::kVaultService, oauth::account_prefix(provider, email) + ".expires_at", "99999999999"));
  }
  void connect_google(const std::string& email) { connect("google", email, std::string(oauth::kCalendarScope)); }
  void connect_microsoft(const std::string& email) { connect("microsoft", email, "Calendars.ReadWrite"); }

  // What the double answers to "METHOD target" (path and query) or "METHOD path".
  void answer(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mutex);
    answers[key] = Answer{status, std::move(body)};
  }

  std::vector<testsupport::RecordedRequest> requests() const { return server.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // A fake calendar helper in the resource folder.
  std::unique_ptr<testsupport::FakeTool> fake_helper() {
    const auto folder = env.root() / "resources/native/Pendrel.app/Contents/MacOS";
    std::filesystem::create_directories(folder);
    return std::make_unique<testsupport::FakeTool>(folder, "Pendrel");
  }

  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  testsupport::TestCa ca{env.root() / "ca"};
  testsupport::HttpServer server{ca};
};

}  // namespace quil_calendar::testing
