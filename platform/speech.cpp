/*
 * Drives the espeak command line. Listing voices runs the tool and parses its table into names and
 * locales, while rendering only builds the request and leaves running it to the caller. The parser
 * is a free function, so it can be given a listing without the tool.
 */
#include "platform/speech.h"

#include <chrono>
#include <utility>

#include "core/text.h"

namespace platform {
namespace {

// "en-us" and "en-us-nyc" become "en_US"; a language without a region stays as it is.
std::string locale_of(std::string_view language) {
  const std::size_t dash = language.find('-');
  if (dash == std::string_view::npos) return std::string(language);
  std::string locale(language.substr(0, dash));
  locale += '_';
  std::string_view region = language.substr(dash + 1);
  // Cuts "us-nyc" to "us". Without a second dash, find gives npos and the whole region is kept.
  region = region.substr(0, region.find('-'));
  for (char c : region) locale += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return locale;
}

class Espeak final : public SpeechTool {
 public:
  explicit Espeak(EspeakSettings settings) : settings_(std::move(settings)) {}

  core::Result<std::vector<SystemVoice>> voices() override {
    auto out = TRY(core::run_process({.program = settings_.tool,
                                      .args = {"--voices"},
                                      .timeout = std::chrono::seconds(30),
                                      .discard_stderr = true,
                                      .max_output = 1024 * 1024}));
    return read_espeak_voices(core::decode_lossy(out.out));
  }

  core::ChildRequest render(std::string_view voice, std::string_view text, std::string_view out) const override {
    // The "--" ends the options, so a text that begins with "-" is spoken and not parsed.
    return {.program = settings_.tool,
            .args = {"-v", std::string(voice), "-w", std::string(out), "--", std::string(text)}};
  }

 private:
  EspeakSettings settings_;
};

}  // namespace

std::vector<SystemVoice> read_espeak_voices(std::string_view listing) {
  std::vector<SystemVoice> voices;
  bool header = true;
  while (!listing.empty()) {
    const std::size_t nl = listing.find('\n');
    const std::string_view line = listing.substr(0, nl);
    // A last line without a newline was taken whole above; emptying the listing then ends the
    // loop.
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    const auto fields = core::split_fields(line);
    // Pty Language Age/Gender VoiceName File [Other Languages]
    if (header && !fields.empty() && fields[0] == "Pty") {
      header = false;
      continue;
    }
    // Drops blank lines and stray messages, since a voice row has at least five fields and a first
    // one of digits only. The row "5 en-us M English_(America) gmw/en-US" passes and gives
    // "English (America)" with "en_US".
    if (fields.size() < 5 || fields[0].find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string name(fields[3]);
    for (char& c : name)
      if (c == '_') c = ' ';
    voices.push_back({std::move(name), locale_of(fields[1])});
  }
  return voices;
}

std::shared_ptr<SpeechTool> espeak_speech(EspeakSettings settings) {
  return std::make_shared<Espeak>(std::move(settings));
}

}  // namespace platform
