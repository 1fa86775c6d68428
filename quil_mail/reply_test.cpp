#include "quil_mail/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/text.h"

namespace quil_mail {
namespace {

std::vector<std::string> lines(const std::string& message) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (auto end = message.find("\r\n"); end != std::string::npos; end = message.find("\r\n", at)) {
    out.push_back(message.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_EQ(at, message.size()) << "every line ends with CRLF";
  return out;
}

TEST(Reply, Subjects) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"Re: x", "Re: x"}, {"RE:x", "RE:x"}, {"re: x", "re: x"}, {"rE:", "rE:"}, {"Fwd: x", "Re: Fwd: x"},
           {"", "Re: "}, {"Re x", "Re: Re x"}, {"Ré: x", "Re: Ré: x"}})
    EXPECT_EQ(reply_subject(in), out) << in;
}

TEST(Reply, HeadersAndBodyLines) {
  ReplyHeaders h{"me@example.com", "you@example.com", "Re: Hi", "", ""};
  auto message = lines(reply_message(h, "a\nb"));
  EXPECT_EQ(message, (std::vector<std::string>{"From: me@example.com", "To: you@example.com",
                                               "Subject: =?UTF-8?B?UmU6IEhp?=", "MIME-Version: 1.0",
                                               "Content-Type: text/plain; charset=UTF-8",
                                               "Content-Transfer-Encoding: base64", "", "YQ0KYg=="}));

  h.message_id = "<id@x>";
  message = lines(reply_message(h, std::string(114, 'z')));  // 114 bytes: 152 base64 characters
  EXPECT_EQ(message[6], "In-Reply-To: <id@x>");
  EXPECT_EQ(message[7], "References:  <id@x>") << "no References: a blank, then the Message-ID";
  ASSERT_EQ(message.size(), 11u);
  EXPECT_EQ(message[9].size(), 76u);
  EXPECT_EQ(message[10].size(), 76u);
  EXPECT_EQ(core::base64_decode(message[9] + message[10]).value(), std::string(114, 'z'));

  h.references = "<a@x> <b@x>";
  EXPECT_EQ(lines(reply_message(h, "x"))[7], "References: <a@x> <b@x> <id@x>");
}

TEST(Reply, LongSubjectsFoldAtCharacterBoundaries) {
  ReplyHeaders h{"me@example.com", "you@example.com", "", "", ""};
  // Up to the line limit the subject stays one encoded word.
  h.subject = std::string(732, 'a');
  EXPECT_EQ(lines(reply_message(h, "x"))[2].size(), 997u);

  h.subject = "Re: ";
  while (h.subject.size() < 2000) h.subject += "\u00e9t\u00e9 \U0001F600 ";
  const auto message = lines(reply_message(h, "x"));
  std::string decoded;
  std::size_t i = 2;
  for (; message[i].starts_with(i == 2 ? "Subject: " : " "); ++i) {
    const std::string line = message[i];
    const std::string word = line.substr(i == 2 ? 9 : 1);
    ASSERT_LE(word.size(), 75u);
    ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    const auto piece = core::base64_decode(word.substr(10, word.size() - 12));
    ASSERT_TRUE(piece && core::is_valid_utf8(*piece)) << "cut inside a character: " << word;
    decoded += *piece;
  }
  EXPECT_EQ(decoded, h.subject);
  EXPECT_GT(i, 30u);
  EXPECT_EQ(message[i], "MIME-Version: 1.0");
}

}  // namespace
}  // namespace quil_mail
