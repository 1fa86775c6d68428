// The speech text work of every spoken reply: cutting the streamed reply into pieces, and
// cleaning each piece before synthesis (with and without a user's pronunciation pack).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "zun_core/speech_text.h"

namespace {

namespace fs = std::filesystem;

// Goes round the four sentences until there is enough text, then cuts to exactly `bytes`, so the
// last sentence may end inside a word. Zero bytes give an empty string.
std::string reply_text(std::size_t bytes) {
  static const std::string sentences[] = {
      "Sure, here is what I found about your calendar today. ",
      "You have three meetings, the first at nine with the design team.\n",
      "After lunch there is a review of the TolvekOS release, which may run long; ",
      "I would keep the evening free. Shall I move the call with Dana to Thursday? ",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += sentences[i % 4];
  out.resize(bytes);
  return out;
}

// A 4 KiB reply arriving in 5-byte pieces, cut as the chat turn cuts it.
void BM_NextSentenceOverAStreamedReply(benchmark::State& state) {
  const std::string reply = reply_text(4096);
  for (auto _ : state) {
    std::string pending;
    std::size_t pieces = 0;
    // For 4096 bytes this makes 820 steps: 819 full ones reach 4095, and substr shortens the last
    // to one byte.
    for (std::size_t at = 0; at < reply.size(); at += 5) {
      pending += reply.substr(at, 5);
      // One arrival may complete more than one piece, so cutting goes on until no cut is found;
      // the rest waits in `pending` for more text.
      for (;;) {
        // The second argument is true until the first piece has been cut.
        auto cut = zun_core::next_sentence(pending, pieces == 0);
        if (!cut.found) break;
        ++pieces;
        // The view points into `pending`, so the remainder is copied into a new string before it
        // replaces the old one.
        pending = std::string(core::trim_start(std::string_view(pending).substr(cut.end)));
      }
    }
    benchmark::DoNotOptimize(pieces);
  }
  state.SetLabel("per 4 KiB reply");
}
BENCHMARK(BM_NextSentenceOverAStreamedReply)->Unit(benchmark::kMicrosecond);

// Holds a temporary HOME for one benchmark run. HOME belongs to the whole process, so this is
// built before the timed loop and must outlive it.
class PackHome {
 public:
  explicit PackHome(bool with_pack) {
    // mkdtemp writes the final name over the X characters, so it needs a string it may change.
    std::string dir = (fs::temp_directory_path() / "tolvekos-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    root_ = dir;
    ::setenv("HOME", dir.c_str(), 1);
    if (!with_pack) return;
    core::Json rules = core::Json::array();
    // The rules cover term0 to term19. The \b on both sides keeps the rule for term1 from matching
    // inside term10.
    for (int i = 0; i < 20; ++i)
      rules.push_back({{"pattern", "(?i)\\bterm" + std::to_string(i) + "\\b"}, {"replacement", "spoken $0"}});
    core::Json words = core::Json::object();
    for (int i = 0; i < 50; ++i) words["word" + std::to_string(i)] = "spoken" + std::to_string(i);
    const fs::path folder = root_ / "Library/Application Support/com.velmarix.tolvekos";
    fs::create_directories(folder);
    std::ofstream(folder / "workspace-pack.json")
        << core::dump_compact(core::Json{{"legacy", {{"pronunciationRules", rules}, {"pronunciations", words}}}});
  }
  ~PackHome() { fs::remove_all(root_); }

 private:
  fs::path root_;
};

void BM_CleanForSpeech(benchmark::State& state) {
  PackHome home(state.range(0) != 0);
  // term3 and word7 each have an entry in the pack, so with Arg(1) the text holds a match for one
  // rule and one pronunciation.
  const std::string piece = "**After lunch** there is a review of the TolvekOS release, term3 and word7 included.";
  for (auto _ : state) benchmark::DoNotOptimize(zun_core::clean_for_speech(piece));
  state.SetLabel(state.range(0) ? "20 rules and 50 pronunciations" : "built-in rules only");
}
BENCHMARK(BM_CleanForSpeech)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
