// The WhatsApp view's message intake, which runs on the main thread for every message the
// bridge posts: a 2048-byte message that is accepted (a notification with a long preview in
// four-byte characters, so the length checks count), one of the same size that is parsed and
// then dropped for its nonce, and one over the limit, dropped before it is parsed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "shell/testing/test_backend.h"
#include "whatsapp_web/intake.h"
#include "whatsapp_web/state.h"

namespace {

namespace ww = whatsapp_web;

const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::string message(const std::string& nonce, std::size_t size) {
  std::string smile = "\xF0\x9F\x98\x80";
  std::string sender, preview;
  for (int i = 0; i < 100; ++i) sender += smile;
  for (int i = 0; i < 160; ++i) preview += smile;
  core::OrderedJson m;
  m["nonce"] = nonce;
  m["linked"] = true;
  m["unread"] = 42;
  m["notification"] = {{"sender", sender}, {"preview", preview}};
  std::string text = core::dump_compact(m);
  text.resize(size, ' ');  // white space after the object, which the reader allows
  return text;
}

void intake(benchmark::State& state, std::string nonce, std::size_t size) {
  shelltest::TestApp app;
  app.view("main");
  const auto folder = std::filesystem::temp_directory_path() / "tolvekos-bench-whatsapp";
  std::filesystem::create_directories(folder);
  {
    auto guard = ww::lock_state();
    *guard = ww::State{};
    guard->settings_path = folder / "whatsapp-web-native.json";
    guard->nonce = kNonce;
    guard->settings.ever_linked = true;  // no settings file is written in the loop
    guard->settings.previews_enabled = true;
  }
  const std::string body = message(nonce, size);
  const std::shared_ptr<platform::Notifier> none;
  for (auto _ : state) ww::accept_metadata(app.handle(), none, ww::kViewLabel, ww::kWhatsappOrigin, body);
  const bool accepted = ww::lock_state()->last_seen.has_value();
  if (accepted != (nonce == kNonce && size <= ww::kMaxBody)) state.SkipWithError("the message was not read as meant");
  state.SetLabel(std::to_string(body.size()) + " bytes");
  std::filesystem::remove_all(folder);
}

BENCHMARK_CAPTURE(intake, accepted_2048_bytes, kNonce, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(intake, dropped_2048_bytes_other_nonce, std::string(32, 'f'), 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(intake, dropped_2049_bytes, kNonce, 2049)->Unit(benchmark::kMicrosecond);

}  // namespace
