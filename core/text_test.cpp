/*
 * Runs tables of UTF-8 byte strings through the decoding, trimming, cutting, quoting and
 * case-mapping functions and compares the results with expected text. Each table has a row type, a
 * parameterized fixture and an instantiation that turns its rows into named tests through
 * case_name. The decode rows are used twice, for the lossy output and for validity, so a row must
 * agree with both. Direct tests then check how functions relate, such as counting the scalars of a
 * text that was just cut. The tests share only constant tables, so they do not depend on their
 * order.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace core {
namespace {

using namespace std::string_view_literals;

// U+FFFD REPLACEMENT CHARACTER in UTF-8. Kept as its own literal so that no hex escape
// swallows the character that follows it.
#define FFFD "\xEF\xBF\xBD"

// For a well-formed input `expected` equals `input`; for an ill-formed one it has U+FFFD in place
// of the broken parts. `valid` is stored apart because U+FFFD in the output proves nothing: the
// bytes EF BF BD in the input are themselves well-formed.
struct DecodeCase {
  const char* name;
  // The sv suffix carries the length, so "a\0b"sv is 3 bytes. Built from a plain char pointer, the
  // view would end before the NUL, after 1 byte.
  std::string_view input;
  std::string_view expected;
  bool valid;
};

// A hex escape swallows every hex digit after it, so "\x98" and "a" must stay separate literals;
// joined, they would be read as the single escape \x98a. The ""sv after FFFD puts the suffix on
// the whole joined literal, because the macro expands to a plain one.
const DecodeCase kDecodeCases[] = {
    {"empty", ""sv, ""sv, true},
    {"ascii", "abc"sv, "abc"sv, true},
    {"nul kept", "a\0b"sv, "a\0b"sv, true},
    {"two bytes", "\xC3\xA9"sv, "\xC3\xA9"sv, true},
    {"three bytes", "\xE2\x82\xAC"sv, "\xE2\x82\xAC"sv, true},
    {"four bytes", "\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"sv, true},
    {"last before surrogates", "\xED\x9F\xBF"sv, "\xED\x9F\xBF"sv, true},
    {"first after surrogates", "\xEE\x80\x80"sv, "\xEE\x80\x80"sv, true},
    {"smallest three byte", "\xE0\xA0\x80"sv, "\xE0\xA0\x80"sv, true},
    {"smallest four byte", "\xF0\x90\x80\x80"sv, "\xF0\x90\x80\x80"sv, true},
    {"largest scalar", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"sv, true},
    {"literal replacement is valid", FFFD ""sv, FFFD ""sv, true},

    // Truncated sequences: one U+FFFD for the whole started sequence.
    {"truncated four at end", "\xF0\x9F\x98"sv, FFFD ""sv, false},
    {"truncated four of two", "\xF0\x9F"sv, FFFD ""sv, false},
    {"lone four lead", "\xF0"sv, FFFD ""sv, false},
    {"truncated four then ascii", "\xF0\x9F\x98" "a"sv, FFFD "a"sv, false},
    {"truncated three", "\xE2\x82"sv, FFFD ""sv, false},
    {"truncated three then ascii", "\xE2\x82" "x"sv, FFFD "x"sv, false},
    {"truncated two", "\xC3"sv, FFFD ""sv, false},
    {"truncated two then ascii", "\xC3" "A"sv, FFFD "A"sv, false},
    {"truncated then valid", "\xE2\x82\xC3\xA9"sv, FFFD "\xC3\xA9"sv, false},
    {"truncated then truncated", "\xF0\x9F\xE2\x82"sv, FFFD FFFD ""sv, false},

    // Overlong forms: every byte stands alone.
    {"overlong slash", "\xC0\xAF"sv, FFFD FFFD ""sv, false},
    {"overlong two C1", "\xC1\xBF"sv, FFFD FFFD ""sv, false},
    {"overlong nul", "\xC0\x80"sv, FFFD FFFD ""sv, false},
    {"overlong three", "\xE0\x80\x80"sv, FFFD FFFD FFFD ""sv, false},
    {"overlong three high", "\xE0\x9F\xBF"sv, FFFD FFFD FFFD ""sv, false},
    {"overlong four", "\xF0\x80\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv, false},
    {"overlong four high", "\xF0\x8F\xBF\xBF"sv, FFFD FFFD FFFD FFFD ""sv, false},

    // Surrogates.
    {"high surrogate", "\xED\xA0\x80"sv, FFFD FFFD FFFD ""sv, false},
    {"low surrogate", "\xED\xBF\xBF"sv, FFFD FFFD FFFD ""sv, false},
    {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"sv, FFFD FFFD FFFD FFFD FFFD FFFD ""sv, false},

    // Above U+10FFFF and bytes that never occur.
    {"above max F4 90", "\xF4\x90\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv, false},
    {"above max F4 BF", "\xF4\xBF\xBF\xBF"sv, FFFD FFFD FFFD FFFD ""sv, false},
    {"F5 lead", "\xF5\x80\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv, false},
    {"F7 lead", "\xF7\xBF\xBF\xBF"sv, FFFD FFFD FFFD FFFD ""sv, false},
    {"five byte form", "\xF8\x88\x80\x80\x80"sv, FFFD FFFD FFFD FFFD FFFD ""sv, false},
    {"six byte form", "\xFC\x84\x80\x80\x80\x80"sv, FFFD FFFD FFFD FFFD FFFD FFFD ""sv, false},
    {"FE", "\xFE"sv, FFFD ""sv, false},
    {"FF", "\xFF"sv, FFFD ""sv, false},
    {"FE FF", "\xFE\xFF"sv, FFFD FFFD ""sv, false},

    // Lone continuation bytes.
    {"lone continuation", "\x80"sv, FFFD ""sv, false},
    {"two continuations", "\x80\xBF"sv, FFFD FFFD ""sv, false},
    {"continuation between ascii", "a\x80" "b"sv, "a" FFFD "b"sv, false},
    {"extra continuation", "\xE2\x82\xAC\xAC"sv, "\xE2\x82\xAC" FFFD ""sv, false},

    // Mixed: the example of the Unicode Standard, chapter 3 (U+FFFD substitution).
    {"unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
     "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"sv, false},
    {"mixed text", "caf\xC3\xA9 \xFF na\xC3\xAFve \xF0\x9F\x98 \xE6\x97\xA5"sv,
     "caf\xC3\xA9 " FFFD " na\xC3\xAFve " FFFD " \xE6\x97\xA5"sv, false},
    {"invalid then emoji", "\xC0\xF0\x9F\x98\x80"sv, FFFD "\xF0\x9F\x98\x80"sv, false},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, LossyOutput) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_lossy(c.input), c.expected);
  // Scalar by scalar, written out again, gives the same text.
  std::string again;
  // The loop has no step of its own: next_scalar has to move `pos` forward on every input,
  // ill-formed bytes included, or the loop would not end. For E2 82 'x' it must give U+FFFD for
  // the first two bytes together and then 'x'.
  for (std::size_t pos = 0; pos < c.input.size();) append_utf8(again, next_scalar(c.input, pos));
  EXPECT_EQ(again, c.expected);
}

TEST_P(DecodeTest, Validity) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.input), c.valid);
  // The lossy decoder's output is always valid.
  EXPECT_TRUE(is_valid_utf8(decode_lossy(c.input)));
  // A text of one well-formed scalar value, and nothing else, is that value.
  const auto single = single_scalar(c.input);
  // Both halves of the condition matter. The empty row is valid but has 0 scalars, "abc" has 3,
  // and a lone FF counts as 1 but is invalid, so none of these may give a value.
  EXPECT_EQ(single.has_value(), c.valid && count_scalars(c.input) == 1);
  if (single) {
    std::string written;
    append_utf8(written, *single);
    // Well-formed UTF-8 has exactly one encoding for each scalar value, so writing the value out
    // again must restore the input bytes.
    EXPECT_EQ(written, c.input);
  }
}

// GoogleTest accepts only ASCII letters, digits and underscores in a parameter name, and the names
// within one suite must differ. "F5 lead" becomes "F5_lead"; two rows whose names differ only in
// punctuation would collide, so keep row names distinct after this mapping.
std::string case_name(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    const char ch = *p;
    // The ranges are compared by hand, which does not depend on the locale and is defined for
    // negative char values too, unlike std::isalnum.
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9');
    out.push_back(alnum ? ch : '_');
  }
  return out;
}

// Every row becomes a separate test, so a failure names its row: "truncated two" is reported as
// Table/DecodeTest.Validity/truncated_two.
INSTANTIATE_TEST_SUITE_P(Table, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           return case_name(info.param.name);
                         });

// The list shows that each of these 25 code points is white space, and the full count shows that
// nothing else is. Either half alone would let a wrong set pass.
TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
  const char32_t expected[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                               0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                               0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                               0x2029, 0x202F, 0x205F, 0x3000};
  // The unary plus promotes char32_t to an integer, which the stream can print as a hex number;
  // C++20 deletes the stream operator for char32_t itself.
  for (char32_t c : expected) EXPECT_TRUE(is_white_space(c)) << std::hex << +c;
  int count = 0;
  // The sweep passes through the surrogate range D800..DFFF as well, so is_white_space must take
  // values that are not scalar values. The counter can step past 0x10FFFF without wrapping, so the
  // loop ends.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

TEST(WhiteSpace, LookalikesAreNot) {
  // Several values sit right beside a white one and catch ranges that are off by one: 0x08 and
  // 0x0E enclose 0x09..0x0D, 0x84 and 0x86 enclose 0x85, and 0x200B follows 0x200A. The u suffix
  // gives the list a single element type, which the range-for needs to deduce it.
  for (char32_t c : {0x00u, 0x08u, 0x0Eu, 0x1Cu, 0x1Fu, 0x21u, 0x84u, 0x86u, 0x180Eu,
                     0x200Bu, 0x200Cu, 0x200Du, 0x2060u, 0xFEFFu, 0x3001u}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

struct TrimCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

const TrimCase kTrimCases[] = {
    {"empty", ""sv, ""sv},
    {"nothing to trim", "abc"sv, "abc"sv},
    {"ascii ends", " \t\r\n\v\fabc \t\r\n\v\f"sv, "abc"sv},
    {"nbsp and ideographic space", "\u00A0hello\u3000"sv, "hello"sv},
    {"next line", "\xC2\x85x\xC2\x85"sv, "x"sv},
    {"line and paragraph separators", "\u2028\u2029 word \u2029\u2028"sv, "word"sv},
    {"other spaces", "\u1680\u2000\u200A\u202F\u205Fx\u2007\u2009"sv, "x"sv},
    {"inner space kept", "\u00A0a\u00A0b\u3000c\u00A0"sv, "a\u00A0b\u3000c"sv},
    {"inner ascii kept", "  a b  "sv, "a b"sv},
    {"multi byte content", " \u65E5\u672C "sv, "\u65E5\u672C"sv},
    {"zero width space is not white", "\u200Bx\u200B"sv, "\u200Bx\u200B"sv},
    {"zero width space after white", " \u200B x \u200B "sv, "\u200B x \u200B"sv},
    {"mongolian vowel separator is not white", "\u180Ex\u180E"sv, "\u180Ex\u180E"sv},
    {"byte order mark is not white", "\uFEFF x"sv, "\uFEFF x"sv},
    {"lone nbsp tail byte stops", " \xA0x "sv, "\xA0x"sv},
    {"truncated nbsp stops at start", "\xC2 x"sv, "\xC2 x"sv},
    {"truncated space at end stops", "x \xE3\x80"sv, "x \xE3\x80"sv},
    {"invalid byte at end kept", "x\xFF  "sv, "x\xFF"sv},
    {"only white", " \u00A0\u3000\xC2\x85\t"sv, ""sv},
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Trims) {
  const TrimCase& c = GetParam();
  const std::string_view got = trim(c.input);
  EXPECT_EQ(got, c.expected);
  // The result is a view into the input.
  if (!got.empty()) {
    // The comparison above looks only at content, so a view into some other buffer would pass it;
    // the pointers show that the result lies within the input. An empty result is left out, which
    // leaves its address open.
    EXPECT_GE(got.data(), c.input.data());
    EXPECT_LE(got.data() + got.size(), c.input.data() + c.input.size());
  }
  // A text is blank exactly when trimming leaves nothing, and the empty text counts as blank.
  EXPECT_EQ(is_blank(c.input), c.expected.empty());
  // trim_start stops where trim starts and keeps the end.
  const std::string_view start = trim_start(c.input);
  // This holds for blank input too: trim_start must then return the empty view at the end of the
  // input, not one at its beginning.
  EXPECT_EQ(start.data() + start.size(), c.input.data() + c.input.size());
  if (!got.empty()) {
    EXPECT_EQ(start.data(), got.data());
  }
  // Trimming what trim_start left has to lead to the same text, so the two functions must agree on
  // what is white.
  EXPECT_EQ(trim(start), got);
}

INSTANTIATE_TEST_SUITE_P(Table, TrimTest, testing::ValuesIn(kTrimCases),
                         [](const testing::TestParamInfo<TrimCase>& info) {
                           return case_name(info.param.name);
                         });

TEST(IsBlank, Cases) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\u3000\u00A0"));
  EXPECT_FALSE(is_blank("\u200B"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\xC2"));
}

// `n` counts scalar values, not bytes and not characters as a reader sees them.
struct CutCase {
  const char* name;
  std::string_view input;
  std::size_t n;
  std::string_view expected;
};

// For "a", U+1F600, "b" with n = 2 the result is 1 + 4 = 5 bytes. A cut may part a letter from its
// combining mark: "e" followed by U+0301 with n = 1 leaves the bare "e".
const CutCase kCutCases[] = {
    {"empty", ""sv, 3, ""sv},
    {"zero", "abc"sv, 0, ""sv},
    {"ascii", "abcdef"sv, 3, "abc"sv},
    {"exact length", "abc"sv, 3, "abc"sv},
    {"shorter stays whole", "abc"sv, 10, "abc"sv},
    {"japanese", "\u65E5\u672C\u8A9E"sv, 2, "\u65E5\u672C"sv},
    {"japanese one", "\u65E5\u672C\u8A9E"sv, 1, "\u65E5"sv},
    {"emoji counts once", "a\U0001F600b"sv, 2, "a\U0001F600"sv},
    {"two byte", "\u00E9t\u00E9"sv, 1, "\u00E9"sv},
    {"combining mark is its own scalar", "e\u0301x"sv, 1, "e"sv},
    {"combining mark included", "e\u0301x"sv, 2, "e\u0301"sv},
    {"mixed whole", "\u00E9\u65E5\U0001F600"sv, 3, "\u00E9\u65E5\U0001F600"sv},
};

class CutTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutTest, Cuts) {
  const CutCase& c = GetParam();
  EXPECT_EQ(cut_scalars(c.input, c.n), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CutTest, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& info) {
                           return case_name(info.param.name);
                         });

TEST(CutScalars, NeverCutsInsideASequence) {
  const std::string_view text = "a\u00E9\u65E5\U0001F600z";
  // The text has 5 scalars, so n = 6 also covers a request past the end.
  for (std::size_t n = 0; n <= 6; ++n) {
    EXPECT_TRUE(is_valid_utf8(cut_scalars(text, n))) << n;
  }
  EXPECT_EQ(cut_scalars(text, 4).size(), 1u + 2u + 3u + 4u);
}

// The first sample text is 1 + 2 + 3 + 4 + 1 = 11 bytes but 5 scalars. In C0 AF 'x' neither C0 nor
// AF can be part of a sequence here, so each counts once and 'x' makes 3.
TEST(CountScalars, CountsCharactersNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("a\u00E9\u65E5\U0001F600z"), 5u);
  EXPECT_EQ(count_scalars("\xC0\xAFx"), 3u) << "each ill-formed subpart counts once";
  // The loop stops at 5 because the text has 5 scalars; beyond that the cut returns the whole text
  // and the count would stay at 5.
  for (std::size_t n = 0; n <= 5; ++n) EXPECT_EQ(count_scalars(cut_scalars("a\u00E9\u65E5\U0001F600z", n)), n);
}

// Scalars up to U+FFFF take one UTF-16 unit and those above take a surrogate pair, so the last
// line adds up to 1 + 2 + 2 = 5.
TEST(Utf16Units, AScalarBeyondTheBasicPlaneIsTwo) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("a\u00E9\u65E5z"), 4u);
  EXPECT_EQ(utf16_units("\U0001F600"), 2u);
  EXPECT_EQ(utf16_units("a\U0001F600\U00010348"), 5u);
}

// Asking for exactly the length or for more returns the whole text. The final case shows that
// ill-formed bytes are counted but returned as they are, not replaced by U+FFFD.
TEST(LastScalars, KeepsTheEndWhole) {
  const std::string_view text = "a\u00E9\u65E5\U0001F600z";
  EXPECT_EQ(last_scalars(text, 0), "");
  EXPECT_EQ(last_scalars(text, 2), "\U0001F600z");
  EXPECT_EQ(last_scalars(text, 4), "\u00E9\u65E5\U0001F600z");
  EXPECT_EQ(last_scalars(text, 5), text);
  EXPECT_EQ(last_scalars(text, 99), text);
  EXPECT_EQ(last_scalars("ab\xF0\x9F\x98z", 2), "\xF0\x9F\x98z");  // a truncated sequence counts as one
}

TEST(DropCutSequence, OnlyAnUnfinishedLastSequenceGoes) {
  const std::string text = "a\u00E9\u65E5\U0001F600";  // 1 + 2 + 3 + 4 bytes
  // `cut` includes 0 and the full size, so every prefix is tried, from the empty one to the uncut
  // text.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string_view kept = drop_cut_sequence(std::string_view(text).substr(0, cut));
    EXPECT_TRUE(is_valid_utf8(kept)) << cut;
    // At most 3 bytes may go, the longest unfinished part of a 4-byte sequence: at cut = 9 the 6
    // bytes before the emoji stay, and 6 + 3 = 9. Without this bound, a function that returned
    // nothing would pass the validity check. Adding on the left avoids an unsigned subtraction
    // that could wrap.
    EXPECT_GE(kept.size() + 3, cut) << cut;
  }
  EXPECT_EQ(drop_cut_sequence(text), text);
  EXPECT_EQ(drop_cut_sequence("ab\xF0\x9F\x98"), "ab");
  EXPECT_EQ(drop_cut_sequence("ab\x80"), "ab\x80");  // a stray continuation byte is no cut
  EXPECT_EQ(drop_cut_sequence(""), "");
}

struct QuoteCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

const QuoteCase kQuoteCases[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain", "plain text"sv, R"("plain text")"sv},
    {"double quotes", "say \"hi\""sv, R"("say \"hi\"")"sv},
    {"single quote kept", "it's"sv, R"("it's")"sv},
    {"backslash", "a\\b"sv, R"("a\\b")"sv},
    {"tab cr lf", "a\tb\rc\nd"sv, R"("a\tb\rc\nd")"sv},
    {"nul", "a\0b"sv, R"("a\0b")"sv},
    {"bell", "\x07"sv, R"("\u{7}")"sv},
    {"vertical tab and form feed", "\v\f"sv, R"("\u{b}\u{c}")"sv},
    {"escape sequence", "\x1B[0m"sv, R"("\u{1b}[0m")"sv},
    {"delete", "\x7F"sv, R"("\u{7f}")"sv},
    {"next line", "\u0085"sv, R"("\u{85}")"sv},
    {"nbsp", "a\u00A0b"sv, R"("a\u{a0}b")"sv},
    {"soft hyphen", "\u00AD"sv, R"("\u{ad}")"sv},
    {"unassigned", "\u0378"sv, R"("\u{378}")"sv},
    {"ogham space", "\u1680"sv, R"("\u{1680}")"sv},
    {"zero width space", "a\u200Bb"sv, R"("a\u{200b}b")"sv},
    {"rtl override", "\u202E"sv, R"("\u{202e}")"sv},
    {"line separator", "\u2028"sv, R"("\u{2028}")"sv},
    {"paragraph separator", "\u2029"sv, R"("\u{2029}")"sv},
    {"ideographic space", "\u3000"sv, R"("\u{3000}")"sv},
    {"private use", "\uE000"sv, R"("\u{e000}")"sv},
    {"byte order mark", "\uFEFF"sv, R"("\u{feff}")"sv},
    {"noncharacter", "\uFFFF"sv, R"("\u{ffff}")"sv},
    {"language tag", "\U000E0001"sv, R"("\u{e0001}")"sv},
    {"plane 15 private use", "\U000F0000"sv, R"("\u{f0000}")"sv},
    {"largest scalar", "\U0010FFFF"sv, R"("\u{10ffff}")"sv},
    {"ascii space kept", " a b "sv, R"(" a b ")"sv},
    {"accented kept", "caf\u00E9"sv, "\"caf\u00E9\""sv},
    {"japanese kept", "\u65E5\u672C"sv, "\"\u65E5\u672C\""sv},
    {"emoji kept", "\U0001F600"sv, "\"\U0001F600\""sv},
    {"replacement kept", "\uFFFD"sv, "\"\uFFFD\""sv},
    {"invalid byte", "a\xFF" "b"sv, "\"a" FFFD "b\""sv},
    {"truncated", "x\xF0\x9F\x98"sv, "\"x" FFFD "\""sv},
    {"surrogate bytes", "\xED\xA0\x80"sv, "\"" FFFD FFFD FFFD "\""sv},
    {"mixed", "\"k\"=\tv\u200B\\\xC0"sv, "\"\\\"k\\\"=\\tv\\u{200b}\\\\" FFFD "\""sv},
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(quote_for_log(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, QuoteTest, testing::ValuesIn(kQuoteCases),
                         [](const testing::TestParamInfo<QuoteCase>& info) {
                           return case_name(info.param.name);
                         });

TEST(ToLower, FullMappingInTheRootLocale) {
  struct Case {
    std::string_view in, out;
  };
  // The mapping cannot go scalar by scalar at a fixed length. U+0130 grows from 2 bytes to 3, as
  // "i" plus U+0307, and a capital sigma becomes U+03C2 at the end of a word but U+03C3 elsewhere.
  const Case cases[] = {
      {"Hello WORLD", "hello world"},
      {"\u0130stanbul", "i\u0307stanbul"},  // dotted capital I: full mapping, not Turkish rules
      {"\u1E9E", "\u00DF"},                 // capital sharp s
      {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C2"},  // final sigma
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"a\xff" "B", "a" FFFD "b"},         // ill-formed bytes decoded lossily
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(AsciiLower, OnlyAsciiLettersFold) {
  // Punctuation and the underscore pass through, and only A..Z change. Unlike to_lower, nothing is
  // decoded, so the ill-formed byte FF in the next check is not replaced.
  EXPECT_EQ(ascii_lower("Login/SAML?Client_ID"), "login/saml?client_id");
  // Non-ASCII letters and ill-formed bytes stay as they are: K (KELVIN SIGN) is no "k" here.
  EXPECT_EQ(ascii_lower("\u212A\u00C9\xff"), "\u212A\u00C9\xff");
}

TEST(ToUpper, FullMappingInTheRootLocale) {
  struct Case {
    std::string_view in, out;
  };
  // The result can have more letters than the input, six in "straße" against seven in "STRASSE",
  // so positions in the input do not carry over to the output.
  const Case cases[] = {
      {"post", "POST"},
      {"stra\u00DFe", "STRASSE"},   // one letter becomes two
      {"\uFB01le", "FILE"},         // a ligature
      {"i", "I"},                   // not Turkish rules
      {"a\xff" "b", "A" FFFD "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

#undef FFFD

TEST(CutForEcho, NormalInputStaysLongInputIsCutAtABoundary) {
  EXPECT_EQ(cut_for_echo(""), "");
  // A text of exactly kEchoLimit bytes is still returned whole; the limit is inclusive.
  EXPECT_EQ(cut_for_echo(std::string(kEchoLimit, 'a')), std::string(kEchoLimit, 'a'));
  // 1 << 20 is 1048576, the number the suffix must show: it gives the length of the input, not of
  // the cut text. The suffix itself has to fit within kEchoLimit.
  const std::string cut = cut_for_echo(std::string(1 << 20, 'a'));
  EXPECT_LE(cut.size(), kEchoLimit);
  EXPECT_TRUE(cut.ends_with("\u2026 (1048576 bytes)")) << cut;
  std::string accented;
  while (accented.size() < 1000) accented += "\xC3\xA9";
  // The leading "x" makes every 2-byte pair start at an odd offset, so a cut at any even length
  // within the pairs would split one.
  const std::string text = cut_for_echo("x" + accented);  // odd offset: the cut falls inside a pair
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  EXPECT_LE(text.size(), kEchoLimit);
}

}  // namespace
}  // namespace core
