// The pane's navigation decision, which runs on the main thread for every navigation of every
// frame of a pane: a plain page, an international domain, a sign-in address with a long
// OAuth query, an address of this machine, and the link script's own address.

#include <benchmark/benchmark.h>

#include <string>

#include "browser/policy.h"

namespace {

std::string long_sign_in() {
  std::string address =
      "https://login.example.com/oauth2/v2.0/authorize?response_type=code&scope=openid%20profile%20email";
  for (int i = 0; i < 40; ++i) address += "&state" + std::to_string(i) + "=" + std::string(24, 'a' + i % 26);
  return address + "&client_id=1234&redirect_uri=https%3A%2F%2Fapp.example.com%2Fcallback";
}

void decide(benchmark::State& state, std::string address) {
  browser::NavigationInput in;
  in.address = address;
  in.entry = "https://example.com/other";
  in.internal_links = false;
  in.gesture = true;
  for (auto _ : state) {
    auto d = browser::decide(in);
    benchmark::DoNotOptimize(d);
  }
  state.SetLabel(std::to_string(address.size()) + " bytes");
}

BENCHMARK_CAPTURE(decide, plain_https, std::string("https://www.example.com/articles/2024/03/story.html?ref=home#top"));
BENCHMARK_CAPTURE(decide, idna, std::string("https://B\xC3\xBC" "cher.example/k\xC3\xA4se/l\xC3\xA4" "den?q=gr\xC3\xBC\xC3\x9F" "e"));
BENCHMARK_CAPTURE(decide, long_sign_in_query, long_sign_in());
BENCHMARK_CAPTURE(decide, loopback, std::string("http://[::ffff:127.0.0.1]:8080/admin"));
BENCHMARK_CAPTURE(decide, custom_scheme,
                  std::string("tolvek-external-link://open?url=https%3A%2F%2Fwww.example.com%2Fa%3Fb%3D1"));

}  // namespace
