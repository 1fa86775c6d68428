// quil_mail_list through the router as the front end calls it, for a Google and a Microsoft
// account, against the local double answering every request after 50 ms (ms per call); and
// the Gmail reply built around a 1,000,000-byte body (MB/s).

#include <benchmark/benchmark.h>

#include <memory>

#include "dispatch/router.h"
#include "platform/testing/memory_keychain.h"
#include "quil_mail/commands.h"
#include "quil_mail/reply.h"
#include "quil_mail/test_fixture.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"
#include "vault/vault.h"

namespace {

using quil_mail::testing::gmail_message;
using quil_mail::testing::graph_message;

void BM_ListTwoAccounts(benchmark::State& state) {
  testsupport::IsolatedEnv env;
  vault::set_keychain(std::make_shared<platform::MemoryKeychain>());
  testsupport::TestCa ca(env.root() / "ca");
  quil_mail::testing::ProviderDouble provider(ca);
  quil_mail::set_settings(quil_mail::testing::double_settings(provider, ca));
  if (!quil_mail::testing::connect_account(provider, "google", "ada@example.com", "tok-g") ||
      !quil_mail::testing::connect_account(provider, "microsoft", "bob@contoso.com", "tok-m")) {
    state.SkipWithError("could not store the accounts");
    return;
  }
  for (int i = 1; i <= 30; ++i) {
    provider.add_gmail(gmail_message("m" + std::to_string(i), "t", "Subject", std::to_string(1'700'000'000'000 - i), {"INBOX"}));
    provider.add_graph(graph_message("g" + std::to_string(i), "c", "Subject", "2024-01-01T00:00:" + std::to_string(10 + i) + "Z"));
  }
  provider.delay(std::chrono::milliseconds(50));

  dispatch::Router router(quil_mail::commands());
  shelltest::TestApp app{[&router](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
  for (auto _ : state) {
    auto out = app.call("quil_mail_list", {{"folder", "inbox"}}, "main", {}, std::chrono::seconds(60));
    if (!out.ok || out.value["messages"].size() != 60) state.SkipWithError("the list failed");
  }
  vault::set_keychain(nullptr);
}
BENCHMARK(BM_ListTwoAccounts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReplyMessage(benchmark::State& state) {
  std::string body;
  while (body.size() < 1'000'000) body += "A reply line with some words, and accents: \u00e9t\u00e9.\n";
  body.resize(1'000'000);
  const quil_mail::ReplyHeaders headers{"ada@example.com", "bob@example.com", "Re: Lunch?", "<m1@x>", "<a@x>"};
  for (auto _ : state) benchmark::DoNotOptimize(quil_mail::reply_message(headers, body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReplyMessage)->Unit(benchmark::kMillisecond);

}  // namespace
