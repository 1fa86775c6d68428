// The agent's speech text: replies from the model and the user's own pronunciation rules are
// outside text. The input is "text \0 pattern \0 replacement"; cutting must end after whole
// characters, and cleaning and rule application must never crash or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/regex.h"
#include "core/text.h"
#include "zun_core/speech_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/nonexistent/tolvekos-fuzz", 1);  // no workspace pack is read
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto take = [&input] {
    const std::size_t cut = input.find('\0');
    std::string_view part = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    return part;
  };
  const std::string_view text = take();
  const std::string_view pattern = take();
  const std::string_view replacement = input;

  for (bool eager : {false, true}) {
    auto cut = zun_core::next_sentence(text, eager);
    if (!cut.found) continue;
    if (cut.end == 0 || cut.end > text.size()) std::abort();
    if (core::is_valid_utf8(text) && !core::is_valid_utf8(text.substr(0, cut.end))) std::abort();
  }
  (void)zun_core::clean_for_speech(text);

  auto regex = core::Regex::compile(pattern);
  if (!regex) return 0;
  const std::string subject = core::decode_lossy(text);
  auto replaced = regex->replace_all(subject, [&](const core::RegexMatch& m) -> std::optional<std::string> {
    return zun_core::expand_replacement(replacement, *regex, m);
  });
  (void)replaced;
  return 0;
}
