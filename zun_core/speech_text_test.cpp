/*
 * Checks the sentence splitter and the speech cleaner by input and expected output. The splitter's
 * table includes pairs just either side of a length limit, so a changed comparison shows up. The
 * cleaner's tests move from the built-in rules alone to a pack written to disk by the fixture,
 * then to successive packs within one process. Group expansion is exercised through a pack rule,
 * not by a direct call.
 */
#include "zun_core/speech_text.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "zun_core/folders.h"

namespace zun_core {
namespace {

namespace fs = std::filesystem;
using core::Json;

TEST(NextSentence, Samples) {
  struct Case {
    std::string text;
    bool eager;
    std::optional<std::size_t> end;  // none: no boundary
  };
  // With a comma added the run ends at 220, the lowest forced break; one letter fewer gives 219,
  // which breaks only under the eager rule and its space.
  const std::string long_run(219, 'a');
  // Ends count bytes: seven two-byte letters and a full stop end at 15 and pass the limit of 13,
  // while six end at exactly 13 and fail. In "here?! Yes" the ? ends at 18 but ! follows it, so
  // the boundary is 19.
  const std::vector<Case> cases = {
      {"Dr. Smith is here.", false, std::nullopt},
      {"Okay, that works. Next one", false, 17},
      {"It costs 3.5 dollars today. More", false, 27},
      {"Hi. Yes. ", false, std::nullopt},
      {"Sure thing, here is the plan for today: we start", true, 39},
      {"Sure thing, here is the plan for today: we start", false, std::nullopt},
      {"Well, a longer opening, then more", true, 23},
      {"An opening long enough\u2014 then", true, 25},
      {"First line\nsecond", false, 11},
      {"Title\nbody", false, std::nullopt},
      {"Wait\u2026 really", false, std::nullopt},
      {"It was long, so wait\u2026 really", false, 23},
      {"Is it really here?! Yes", false, 19},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9. x", false, 15},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9. x", false, std::nullopt},  // E = 13
      {"The end.\u00a0Next", false, std::nullopt},                       // E = 8 with no-break space
      {"Long enough sentence.\u3000Next", false, 21},                     // ideographic space
      {long_run + ",b", false, 220},
      {long_run.substr(1) + ",b", false, std::nullopt},
      {long_run + ",b", true, 220},
      {long_run.substr(1) + ", b", true, 219},  // eager: beyond 21 with a space
      {"A complete sentence.", false, std::nullopt},
      {"", false, std::nullopt},
      {"Broken \xff bytes here. Next", false, 20},
  };
  for (const auto& c : cases) {
    const auto r = next_sentence(c.text, c.eager);
    EXPECT_EQ(r.found, c.end.has_value()) << c.text;
    if (r.found && c.end) {
      EXPECT_EQ(r.end, *c.end) << c.text;
    }
  }
}

class CleanForSpeechTest : public testsupport::IsolatedTest {
 protected:
  void pack(const Json& legacy) {
    fs::create_directories(app_dir());
    testsupport::spill(app_dir() / "workspace-pack.json", core::dump_compact(Json{{"legacy", legacy}}));
  }
};

TEST_F(CleanForSpeechTest, MarksAndBuiltInRules) {
  // Removing the bars from "| a | b |" leaves a space at both ends and two in the middle; trimming
  // takes only the outer ones. "Tolveks" stays whole because the name's rule needs a word end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"**Hello** _world_", "Hello world"},
      {"| a | b |", "a  b"},
      {"# Title with `code` and ~strike~", "Title with code and strike"},
      {"**", ""},
      {"  \t\n ", ""},
      {"Welcome to TolvekOS", "Welcome to Tol-vek O S"},
      {"tolvek os", "Tol-vek O S"},
      {"TOLVEK OS!", "Tol-vek O S!"},
      {"Tolvek", "Tol-vek"},
      {"Tolveks", "Tolveks"},
      {"Shabbat shalom", "Shah-bot Shah-lome"},
      {"Havdalah, shavua tov, Torah and Dravik", "Hav-dah-lah, Shah-voo-ah Tove, Tor-ah and Drah-vik"},
      {"[a link](https://x.test) 1. item", "[a link](https://x.test) 1. item"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_for_speech(in), out) << in;
}

TEST_F(CleanForSpeechTest, ThePacksRulesThenItsPronunciations) {
  // The first four entries lack a usable pattern or replacement and must not stop the later ones.
  // In the last rule $1a reads as the unknown name 1a and inserts nothing, while ${first| has no
  // closing brace and stays as written.
  pack({{"pronunciationRules",
         Json::array({
             Json{{"pattern", "("}, {"replacement", "never"}},
             "not an object",
             Json{{"pattern", "x"}},
             Json{{"pattern", 5}, {"replacement", "y"}},
             // Matches "ab" at once, then backtracks past the limits on the run of a's.
             Json{{"pattern", "(a+)+(b|$)"}, {"replacement", "X"}},
             Json{{"pattern", "\\bcolour\\b"}, {"replacement", "color"}},
             Json{{"pattern", "(?<first>\\w+)-(\\w+)"},
                  {"replacement", "[$2|$first|${first}x|$$|$9|$zz|$1a|${2}|$-|${first|$]"}},
         })},
        {"pronunciations", {{"GIF", "jif"}, {"C++", "see plus plus"}, {"num", 7}, {"a.b", "dot"}}}});
  // A rule that gives up at the limits changes nothing, not even its earlier match.
  const std::string catastrophic = "ab " + std::string(40, 'a') + "!";
  // Pronunciation names are plain text, not patterns: a.b leaves axb alone, and C++ needs no
  // escaping in the pack.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"The colour of gifts", "The color of jifts"},
      {"I like C++ and GIFs", "I like see plus plus and jifs"},
      {"a.b but not axb", "dot but not axb"},
      {"hello-world", "[world|hello|hellox|$||||world|$-|${first|$]"},
      {catastrophic, catastrophic},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_for_speech(in), out) << in;
}

TEST_F(CleanForSpeechTest, ThePackIsReadOnEveryCall) {
  pack({{"pronunciations", {{"gif", "jif"}}}});
  EXPECT_EQ(clean_for_speech("gif"), "jif");
  pack({{"pronunciations", {{"gif", "ghif"}}}});
  EXPECT_EQ(clean_for_speech("gif"), "ghif");
  // A pack that does not parse counts as no rules, not as the last good ones.
  testsupport::spill(app_dir() / "workspace-pack.json", "{broken");
  EXPECT_EQ(clean_for_speech("gif"), "gif");
}

}  // namespace
}  // namespace zun_core
