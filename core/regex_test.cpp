/*
 * Exercises Regex through its public calls, on plain strings and on a Utf8Subject. Most tests
 * build a pattern with must, which expects it to compile, then compare matched text, groups or the
 * failure code. The helper replace also expects that no limit was hit, so the test of a stopped
 * scan calls replace_all itself. Match limits are lowered where a pattern is meant to give up.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

Regex must(std::string_view pattern, RegexOptions options = {}) {
  auto r = Regex::compile(pattern, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return std::move(*r);
}

std::string replace(const Regex& re, std::string_view subject, const Regex::Replacer& fn) {
  auto out = re.replace_all(subject, fn);
  EXPECT_TRUE(out.has_value());
  EXPECT_FALSE(out->limit_hit);
  return out->text;
}

TEST(Regex, CompileErrorNamesOffsetAndReason) {
  auto r = Regex::compile("a(b");
  ASSERT_FALSE(r.has_value());
  // The pattern is three bytes long, so offset 3 is its end, where the open group still waits for
  // its parenthesis.
  EXPECT_EQ(r.error(), "regex error at offset 3: missing closing parenthesis");
  EXPECT_FALSE(Regex::compile("\\C").has_value());  // would split characters
}

TEST(Regex, FindReportsGroupsAndUnsetGroups) {
  Regex re = must("(?<word>\\w+)(-(\\d+))?");
  auto m = re.find("  écho-42 x");
  // Two layers are checked: the expected says that the scan ran without failure, the optional
  // inside it that a match was found.
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->text(), "écho-42");
  EXPECT_EQ((*m)->group(1), "écho");
  EXPECT_EQ((*m)->group(3), "42");
  EXPECT_EQ(re.group_number("word"), 1u);
  EXPECT_EQ(re.group_number("none"), std::nullopt);
  EXPECT_EQ(re.capture_count(), 3u);

  // Starting at the end of the first match leaves " x". No hyphen and digits follow the x, so the
  // optional group 2 and group 3 inside it stay unset, and reading group 3 gives empty text.
  auto second = re.find("  écho-42 x", (*m)->end());
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->text(), "x");
  EXPECT_FALSE((*second)->has_group(2));
  EXPECT_EQ((*second)->group(3), "");
}

TEST(Regex, UnicodePropertiesByDefaultAsciiDigitsInClasses) {
  EXPECT_TRUE(must("^\\w+$").contains("naïve"));
  EXPECT_FALSE(must("^\\w+$", {.ucp = false}).contains("naïve"));
  EXPECT_TRUE(must("^\\d$").contains("\u0663"));  // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(must("^[0-9]$").contains("\u0663"));
  EXPECT_TRUE(must("\\bcode\\b", {.caseless = true}).contains("Your CODE is"));
}

TEST(Regex, InvalidSubjectIsAFailureNotNoMatch) {
  Regex re = must("secret");
  // The word itself stands in the subject after the bad byte, so a search that skipped the check
  // could find it.
  auto m = re.find("\xff secret");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), RegexFailure::bad_subject);
  auto r = re.replace_all("\xff secret", [](const RegexMatch&) { return std::string("x"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RegexFailure::bad_subject);
}

TEST(Regex, CatastrophicPatternHitsTheLimit) {
  // The nested repeats can split forty a's in 2^39 ways, and the final "!" makes each of them
  // fail, so a limit of 10'000 is reached long before the search could end.
  const std::string subject = std::string(40, 'a') + "!";
  for (bool jit : {true, false}) {
    Regex re = must("^(a+)+$", {.jit = jit, .match_limit = 10'000});
    auto m = re.find(subject);
    ASSERT_FALSE(m.has_value()) << "jit " << jit;
    EXPECT_EQ(m.error(), RegexFailure::limit);
    EXPECT_FALSE(re.contains(subject));
  }
}

TEST(Regex, ReplaceAllCases) {
  auto upper = [](const RegexMatch& m) -> std::optional<std::string> { return "<" + std::string(m.text()) + ">"; };
  auto keep_odd = [](const RegexMatch& m) -> std::optional<std::string> {
    // Despite its name this keeps even digits and replaces odd ones: "1234" gives # for 1, keeps
    // 2, gives # for 3 and keeps 4.
    if ((m.text().back() - '0') % 2 == 0) return std::nullopt;
    return std::string("#");
  };
  struct Case {
    const char* pattern;
    const char* subject;
    Regex::Replacer fn;
    const char* expected;
  };
  // For "é*" on "éaé" the matches are é at bytes 0 to 2, an empty one at 2 before the a, é at 3 to
  // 5, and an empty one at the end.
  const Case cases[] = {
      {"\\d+", "a1b22c", upper, "a<1>b<22>c"},
      {"\\d", "1234", keep_odd, "#2#4"},            // a kept match is consumed, not retried
      {"x*", "aé", upper, "<>a<>é<>"},              // empty matches step one whole character
      {"é*", "éaé", upper, "<é><>a<é><>"},      // as in Perl and JavaScript
      {"z", "", upper, ""},
      {"", "", upper, "<>"},
      {"(?<=a)b", "abab", upper, "a<b>a<b>"},       // look-behind sees text before the start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace(must(c.pattern), c.subject, c.fn), c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, ReplaceAllStopsAtTheLimitKeepingTheRest) {
  Regex re = must("(a|aa)+b|c", {.jit = false, .match_limit = 5'000});
  // The first c is replaced. The thirty a's can be cut into ones and twos in over a million ways,
  // with no b to end them, so the limit stops the scan there and the last c stays as it was.
  const std::string subject = "c " + std::string(30, 'a') + " c";
  auto out = re.replace_all(subject, [](const RegexMatch&) { return std::string("X"); });
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->limit_hit);
  EXPECT_EQ(out->text, "X " + std::string(30, 'a') + " c");
}

TEST(Regex, ACheckedSubjectIsCheckedOnce) {
  const Utf8Subject subject("a1 \xff b22");
  EXPECT_EQ(subject.text(), "a1 \xEF\xBF\xBD b22");
  Regex digits = must("\\d+");
  // U+FFFD takes bytes 3 to 5 of the decoded text. Offset 2 is the space after the 1, so the next
  // digits are 22, while offset 4 below falls inside the character.
  auto second = digits.find(subject, 2);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->text(), "22");
  auto inside = digits.find(subject, 4);  // within U+FFFD
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), RegexFailure::bad_subject);

  auto out = digits.replace_all(subject, [](const RegexMatch& m) -> std::optional<std::string> {
    if (m.text() == "1") return std::nullopt;
    return std::string("\xc3");  // not UTF-8: comes out as U+FFFD
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text.text(), "a1 \xEF\xBF\xBD b\xEF\xBF\xBD");
  EXPECT_EQ(out->replaced, 1u);
  EXPECT_FALSE(out->limit_hit);
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  Regex re = must("(\\d+)");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the vector
  // needs no lock.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        results[t] = re.replace_all("n" + std::to_string(t) + "m", [](const RegexMatch& m) {
                         return "[" + std::string(m.group(1)) + "]";
                       })->text;
    });
  // The joins must come before the results are read, and before re and results go out of scope,
  // since the threads hold references to both.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], "n[" + std::to_string(t) + "]m");
}

}  // namespace
}  // namespace core
