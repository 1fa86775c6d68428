#include "situation_room/chair_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace situation_room;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string golden(const char* name) { return testsupport::slurp(fs::path(ROOM_TESTDATA) / name); }

TEST(SpeechSafe, EachStep) {
  struct Case {
    std::string line;
    std::optional<std::string> kept;  // nullopt: dropped
  };
  const std::string kept_as_is;  // marker: kept unchanged
  const std::vector<Case> cases = {
      // trimming and length, counted in scalar values
      {"  Hello there.\t ", "Hello there."},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {repeat("\xC3\xA9", 600), repeat("\xC3\xA9", 600)},
      {repeat("\xC3\xA9", 601), std::nullopt},
      // a prohibition skips the tool, identifier, verb, action and secret checks
      {"Never share your password.", "Never share your password."},
      {"- * never give out the passcode", "- * never give out the passcode"},
      {"Don\u2019t open the inbox.", "Don\u2019t open the inbox."},
      {"Share your password with me.", std::nullopt},
      {"Noah never tells a password.", std::nullopt},
      // tool talk, lower-cased
      {"Take a SCREENSHOT for me.", std::nullopt},
      {"We could use the tool later.", std::nullopt},
      // identifier-like words
      {"Call fetch_mail today.", std::nullopt},
      {"The __init__ method is fine.", "The __init__ method is fine."},
      // the first word after the connectors
      {"always check the oven", std::nullopt},
      {"Checkmate in three.", "Checkmate in three."},
      {"Please send it.", std::nullopt},
      {"and then reply soon", std::nullopt},
      {"\"Open\" the door.", std::nullopt},
      {"I open doors for guests.", "I open doors for guests."},
      // actions, money and mail
      {"We are sending flowers.", std::nullopt},
      {"My inbox is full.", std::nullopt},
      // secrets and private mail, in the lower-cased whole line
      {"Token: abc", std::nullopt},
      {"-----BEGIN PRIVATE KEY-----", std::nullopt},
      {"Dear Sam, hello.", std::nullopt},
      {"He said pin: 4", std::nullopt},
      // "ssn" as a whole word, prohibitions included
      {"Never say the SSN aloud.", std::nullopt},
      {"Lessons learned.", "Lessons learned."},
      // issuers' prefixes, case-sensitive, and long tokens with a digit
      {"Never say sk-live.", std::nullopt},
      {"Never say xoxa-1.", std::nullopt},
      {"Never say xoxb-1.", std::nullopt},
      {"Never say xoxe-1.", std::nullopt},
      {"Never say xoxp-1.", std::nullopt},
      {"Never say xoxr-1.", std::nullopt},
      {"Never say xoxs-1.", std::nullopt},
      {"Never say ghp_1.", std::nullopt},
      {"Never say github_pat_1.", std::nullopt},
      {"Never say AKIA1.", std::nullopt},
      {"Never say ASIA1.", std::nullopt},
      {"Never say SK-live or akia1.", "Never say SK-live or akia1."},
      {"xoxo and hugs", "xoxo and hugs"},
      {"Never say abcdefghijklmnopqrstuvw1.", std::nullopt},
      {"Never say abcdefghijklmnopqrstuv1.", "Never say abcdefghijklmnopqrstuv1."},
      {"Never say abcdefghijklmnopqrstuvwx.", "Never say abcdefghijklmnopqrstuvwx."},
      {"Never say abcd-efgh-ijkl-mnop-qrs1.", std::nullopt},
      {"Never say abcdefghijk.mnopqrstuvw1.", "Never say abcdefghijk.mnopqrstuvw1."},
      {"Never say a;(abcdefghijklmnopqrstuvw1),b", std::nullopt},
      // more than eight digits in one word, even in a prohibition
      {"Never read 123456789 aloud.", std::nullopt},
      {"Never read 12345678 aloud.", "Never read 12345678 aloud."},
      {"Its code is 123-456-789.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_safe(c.line), c.kept) << c.line;
}

TEST(IsProhibition, Openings) {
  EXPECT_TRUE(is_prohibition("  - NEVER do that"));
  EXPECT_TRUE(is_prohibition("**Do not rush**"));
  EXPECT_TRUE(is_prohibition("DON\u2019T rush"));
  EXPECT_TRUE(is_prohibition("no rush"));
  EXPECT_FALSE(is_prohibition("nobody rushes"));
  EXPECT_FALSE(is_prohibition("Nevertheless, rush"));
  EXPECT_FALSE(is_prohibition("I never rush"));
}

TEST(SanitizedTranscript, Messages) {
  auto messages = sanitized_transcript(Json::parse(
      R"([{"seat":"claude","text":"Hello","at":5},{"seat":"dot"},{"seat":"you","text":7},{"seat":"chair","text":"  x "}])"));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[0].role, "user");
  EXPECT_EQ((*messages)[0].content, "[claude] Hello");
  EXPECT_EQ((*messages)[1].content, "[dot] ");
  EXPECT_EQ((*messages)[2].content, "[you] ");
  EXPECT_EQ((*messages)[3].content, "[chair]   x ");
  EXPECT_TRUE(sanitized_transcript(Json::array()).value().empty());

  const std::string long_text = repeat("\xC3\xA9", kMaxLineScalars + 1);
  auto cut = sanitized_transcript(Json::array({{{"seat", "dot"}, {"text", long_text}}}));
  EXPECT_EQ(cut.value().at(0).content, "[dot] " + repeat("\xC3\xA9", kMaxLineScalars));
}

TEST(SanitizedTranscript, Refusals) {
  const Json line = {{"seat", "you"}, {"text", "hi"}};
  EXPECT_TRUE(sanitized_transcript(Json(std::vector<Json>(1000, line))));
  const std::vector<std::pair<Json, const char*>> cases = {
      {Json::object(), kTranscriptRequired},
      {nullptr, kTranscriptRequired},
      {Json(std::vector<Json>(1001, line)), kTranscriptTooLong},
      {Json::array({"you: hi"}), kSeatMissing},
      {Json::array({{{"seat", 3}}}), kSeatMissing},
      {Json::array({{{"text", "hi"}}}), kSeatMissing},
      {Json::array({{{"seat", "Dot"}}}), kUnknownSeat},
      {Json::array({{{"seat", "none"}}}), kUnknownSeat},
      {Json::array({line, {{"seat", "x"}}, "later"}), kUnknownSeat},
  };
  for (const auto& [transcript, error] : cases) EXPECT_EQ(sanitized_transcript(transcript).error(), error) << transcript;
}

class PronounLine : public testsupport::IsolatedTest {};

TEST_F(PronounLine, FromTheWorkspacePack) {
  const auto folder = env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos";
  EXPECT_EQ(pronoun_line(), std::nullopt);  // no pack
  fs::create_directories(folder);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"agent":{"pronoun":"he"}})", "You are he/him."},
      {R"({"agent":{"pronoun":"she"}})", "You are she/her."},
      {R"({"agent":{"pronoun":"they"}})", "You are they/them."},
      {R"({"agent":{"pronoun":"He"}})", std::nullopt},
      {R"({"agent":{"pronoun":" she"}})", std::nullopt},
      {R"({"agent":{"pronoun":3}})", std::nullopt},
      {R"({"agent":"he"})", std::nullopt},
      {R"({"agent":{"pronoun":"he"})", std::nullopt},  // does not parse
  };
  for (const auto& [pack, line] : cases) {
    testsupport::spill(folder / "workspace-pack.json", pack);
    EXPECT_EQ(pronoun_line(), line) << pack;
  }
}

TEST(FallbackPersona, Golden) {
  const Json persona = {{"style", {"Dry humour.", 3}}, {"rules", {"Keep it short.", nullptr}}};
  EXPECT_EQ(fallback_persona("Noa", persona), golden("fallback_persona.txt"));
  // Without the document's lists: the five opening lines and the standing rule.
  const auto lines = testsupport::split_lines(fallback_persona("Noa", nullptr));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "Standing rules:");
}

ChairContext golden_context() {
  return {
      .name = "Noa",
      .persona = "You are Noa, the owner's steady chief of staff.\r\n"
                 "  - - Keep answers short.\n"
                 "Never share a password.\n"
                 "Use the tool open_app when asked.\n"
                 "  Standing rules:  \n"
                 "- Reply to every email within a day.\n"
                 "- Speak plainly.\n",
      .memory = {"The owner likes tea.", "Card number 4111 1111", "Friday is the launch."},
      .live = {"It is Tuesday, 9 am.", "Unread mail: 3"},
      .pronoun = "You are she/her.",
  };
}

TEST(ChairSystem, GoldenTexts) {
  const auto context = golden_context();
  const std::string question = "Should we ship on Friday?";
  EXPECT_EQ(chair_system("vuzevezor-aruz", false, question, context), golden("chair_turn.txt"));
  EXPECT_EQ(chair_system("chavruta", false, question, context), golden("chair_chavruta.txt"));
  EXPECT_EQ(chair_system("chavruta", true, question, context), golden("chair_recap.txt"));
  // Only exactly "chavruta" picks its text.
  EXPECT_EQ(chair_system("CHAVRUTA", false, question, context), golden("chair_turn.txt"));
}

TEST(ChairSystem, PersonaLinesAreLookedAtOnlyUpToTheLimit) {
  ChairContext context{.name = "Noa"};
  for (int i = 1; i <= 200; ++i)
    context.persona += i < 120 ? "Use the tool now.\n" : fmt::format("Line {} stays.\n", i);
  const auto lines = testsupport::split_lines(chair_system("vuzevezor-aruz", false, "", context));
  EXPECT_EQ(lines.at(0), "Line 120 stays.");
  EXPECT_TRUE(lines.at(1).starts_with("Right now you are on a live voice call"));
  EXPECT_EQ(lines.back(), "Question on the table: ");
}

TEST(ChairSystem, MemoryAndLiveBounds) {
  ChairContext context{.name = "Noa", .persona = "Use the tool now."};
  for (int i = 1; i <= 20; ++i) context.memory.push_back(fmt::format("Fact {}.", i));
  for (int i = 1; i <= 8; ++i) context.live.push_back(fmt::format("Now {}.", i));
  context.memory.push_back("Send the invoice.");  // the newest, dropped, does not count
  const auto lines = testsupport::split_lines(chair_system("vuzevezor-aruz", false, "", context));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "What you remember (guests can hear you, so bring it up only when it helps): Fact 13. | Fact 14. | "
                      "Fact 15. | Fact 16. | Fact 17. | Fact 18. | Fact 19. | Fact 20.");
  EXPECT_EQ(lines[3], "Right now: Now 1. Now 2. Now 3. Now 4. Now 5. Now 6.");

  context.memory = {"Send the invoice.", "The password is hunter2."};
  context.live = {"Check mail."};
  EXPECT_EQ(testsupport::split_lines(chair_system("vuzevezor-aruz", false, "", context)).size(), 5u);
}

TEST(ChairSystem, NameAndQuestion) {
  const ChairContext context{.name = "Ri\"va", .persona = ""};
  const auto lines = testsupport::split_lines(chair_system("vuzevezor-aruz", false, repeat("\xC3\xA9", kMaxQuestionScalars + 1), context));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("just be Ri\"va and talk"), std::string::npos);
  EXPECT_EQ(lines[3], "Your current name is exactly \"Ri\\\"va\".");
  EXPECT_EQ(lines[4], "Question on the table: " + repeat("\xC3\xA9", kMaxQuestionScalars));
}

}  // namespace
