// One Gmail page of 30 messages against the local double, which takes 50 ms to answer each
// metadata request: the time per page, and the most metadata requests seen at once (6).

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/testing/memory_keychain.h"
#include "quil_mail/pages.h"
#include "quil_mail/test_fixture.h"
#include "tests/support/env.h"
#include "vault/vault.h"

namespace {

void BM_GmailPage30(benchmark::State& state) {
  testsupport::IsolatedEnv env;
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  vault::set_keychain(keychain);
  testsupport::TestCa ca(env.root() / "ca");
  quil_mail::testing::ProviderDouble provider(ca);
  quil_mail::set_settings(quil_mail::testing::double_settings(provider, ca));
  if (!quil_mail::testing::connect_account(provider, "google", "ada@example.com", "tok")) {
    state.SkipWithError("could not store the account");
    return;
  }
  for (int i = 1; i <= 30; ++i)
    provider.add_gmail(quil_mail::testing::gmail_message("m" + std::to_string(i), "t" + std::to_string(i), "Subject",
                                                         std::to_string(1'700'000'000'000 - i), {"INBOX"}));
  provider.metadata_delay(std::chrono::milliseconds(50));

  for (auto _ : state) {
    auto page = quil_mail::page("google", "ada@example.com", "inbox", std::nullopt);
    if (!page || page->messages.size() != 30) state.SkipWithError("the page failed");
  }
  state.counters["max_in_flight"] = provider.max_metadata_in_flight();
  vault::set_keychain(nullptr);
}
BENCHMARK(BM_GmailPage30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
