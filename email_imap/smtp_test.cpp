// Sending through a real SMTP server (aiosmtpd) on loopback, and the message builder.

#include <gtest/gtest.h>

#include <memory>

#include "core/json.h"
#include "core/time.h"
#include "email_imap/mailbox.h"
#include "email_imap/settings.h"
#include "email_imap/smtp.h"
#include "email_imap/test_servers.h"
#include "platform/testing/memory_keychain.h"
#include "vault/vault.h"

namespace email_imap {
namespace {

using testing::SmtpServer;

// No kind is stored for this account, so the me.com domain is what selects the iCloud host, which
// the fixture redirects to loopback.
constexpr const char* kFrom = "alice@me.com";
constexpr const char* kPassword = "app-pw";

class SmtpTest : public ::testing::Test {
 protected:
  // The port is separate from the server so that a test can aim at one where nothing listens. A
  // test may call this again to switch servers, since the settings are replaced whole.
  void use(const SmtpServer& server, std::uint16_t port) {
    vault::set_keychain(keychain);
    ASSERT_TRUE(vault::set("com.velmarix.tolvekos.vault", std::string("imap.") + kFrom + ".password", kPassword));
    Settings s;
    s.icloud_smtp_host = "localhost";
    s.smtp_port = port;
    s.ca_file = server.ca_file();
    s.smtp_timeout = std::chrono::seconds(5);
    set_settings(s);
  }
  // The settings belong to the process, so the defaults must be restored or later tests would
  // connect to loopback.
  void TearDown() override {
    vault::set_keychain(nullptr);
    set_settings({});
  }
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
};

TEST_F(SmtpTest, DeliversWithEnvelopeAndHeaders) {
  SmtpServer server(true, kFrom, kPassword);
  use(server, server.port());
  core::ManualClock clock(core::TimePoint(std::chrono::seconds(1767323045)));  // Fri, 02 Jan 2026 03:04:05
  auto sent = send(kFrom, "Bob Stone <bob@example.org>", "Grüße, Bob", "Hallo Bob,\nschön.\n.\nEnde", clock);
  ASSERT_TRUE(sent) << sent.error();
  auto record = core::parse_strict(testing::read_file(server.message_file())).value();
  EXPECT_EQ(record["from"], kFrom);
  // The envelope carries the bare address; the display name appears only in the To header.
  EXPECT_EQ(record["to"], core::Json::array({"bob@example.org"}));
  std::string data = record["data"];
  // Adding 2 keeps the line end of the last header. The body then starts 2 bytes further on, past
  // the blank line.
  std::string headers = data.substr(0, data.find("\r\n\r\n") + 2);
  EXPECT_EQ(headers,
            "From: alice@me.com\r\n"
            "To: \"Bob Stone\" <bob@example.org>\r\n"
            "Subject: =?utf-8?b?R3LDvMOfZSwgQm9i?=\r\n"
            "Date: Fri, 02 Jan 2026 03:04:05 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n");
  // The lone dot line survived the SMTP transparency rule.
  EXPECT_EQ(data.substr(headers.size() + 2), "Hallo Bob,\r\nsch=C3=B6n.\r\n.\r\nEnde\r\n");
  // A single entry shows that PLAIN succeeded at once, with no second attempt.
  EXPECT_EQ(server.auth_log(), "PLAIN\n");
}

TEST_F(SmtpTest, FallsBackToLoginOnlyWhenPlainIsNotOffered) {
  // The last argument stops the server from offering PLAIN.
  SmtpServer server(true, kFrom, kPassword, false);
  use(server, server.port());
  ASSERT_TRUE(send(kFrom, "bob@example.org", "s", "b"));
  EXPECT_EQ(server.auth_log(), "LOGIN\n");
}

TEST_F(SmtpTest, EveryNetworkFailureHasTheOneText) {
  SmtpServer plain(false, kFrom, kPassword);
  use(plain, plain.port());
  // No STARTTLS: refused before the credentials leave.
  EXPECT_EQ(send(kFrom, "bob@example.org", "s", "b").error(), kSmtpFailed);
  // An empty log shows that no login was attempted.
  EXPECT_EQ(plain.auth_log(), "");

  SmtpServer server(true, kFrom, "other-password");
  use(server, server.port());
  EXPECT_EQ(send(kFrom, "bob@example.org", "s", "b").error(), kSmtpFailed);  // wrong password
  use(server, testing::free_port());
  EXPECT_EQ(send(kFrom, "bob@example.org", "s", "b").error(), kSmtpFailed);  // nothing listens
  // Neither the wrong password nor the closed port led to a stored message.
  EXPECT_FALSE(std::filesystem::exists(server.message_file()));
}

TEST(Mailbox, ReaderForms) {
  auto bare = read_mailbox(" bob@example.org ").value();
  EXPECT_EQ(bare.address, "bob@example.org");
  EXPECT_EQ(bare.name, "");
  // The quotes let the name contain a comma. They are dropped on reading and put back by
  // header_mailbox, so the value survives the round trip.
  auto named = read_mailbox("\"Stone, Bob\" <bob@[10.0.0.1]>").value();
  EXPECT_EQ(named.name, "Stone, Bob");
  EXPECT_EQ(named.address, "bob@[10.0.0.1]");
  EXPECT_EQ(header_mailbox(named), "\"Stone, Bob\" <bob@[10.0.0.1]>");
  EXPECT_EQ(header_mailbox({"Jürgen", "j@x.example"}), "=?utf-8?b?SsO8cmdlbg==?= <j@x.example>");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", kMissingDomainOrUser},           {"bob", kMissingDomainOrUser},
      {"@example.org", kMissingDomainOrUser}, {"bob@", kMissingDomainOrUser},
      {"Bob <bob@example.org", kUnbalancedAngleBracket}, {"Bob bob@example.org>", kUnbalancedAngleBracket},
      {"<<bob@example.org>>", kUnbalancedAngleBracket},  {"<bob@example.org> x", kUnbalancedAngleBracket},
      {"bo b@example.org", kInvalidUser},   {".bob@example.org", kInvalidUser},
      {"bob@exa_mple.org", kInvalidDomain}, {"bob@example..org", kInvalidDomain},
      {"bob@-x.org", kInvalidDomain},       {"bob@example.org\r\nBcc: eve@x.org", kInvalidInput},
      {"Bob\n <bob@example.org>", kInvalidInput},
  };
  // The rows also fix which error is reported. Doubled brackets count as unbalanced although their
  // numbers match, as does text after the closing one. A line break gives kInvalidInput even where
  // the domain would be wrong too.
  for (const auto& c : cases) {
    auto r = read_mailbox(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Message, SubjectAndBodyEncodings) {
  EXPECT_EQ(encode_subject("Plain subject"), "Plain subject");
  // A line break is never passed through: the subject becomes an encoded word.
  EXPECT_EQ(encode_subject("a\r\nBcc: eve@x.org"), "=?utf-8?b?YQ0KQmNjOiBldmVAeC5vcmc=?=");
  // Long text folds into words of at most 75 characters, never cutting a character.
  std::string u;
  // Forty characters of two bytes each make 80 bytes. The encoded-word frame takes 12 of the 75
  // characters, leaving room for 60 of base64, or 45 bytes. A whole number of characters fits in
  // 44, so the first word holds 22 and the other 18 follow after the fold.
  for (int i = 0; i < 40; ++i) u += "\xC3\xBC";
  std::string folded = encode_subject(u);
  auto fold = folded.find("\r\n ");
  ASSERT_NE(fold, std::string::npos);
  EXPECT_LE(fold, 75u);
  EXPECT_EQ(folded.substr(0, fold), "=?utf-8?b?w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7w=?=");

  EXPECT_EQ(choose_encoding("ascii\nonly"), TransferEncoding::seven_bit);
  // Two of the 20 bytes are not ASCII, well under a quarter.
  EXPECT_EQ(choose_encoding("mostly ascii: schön"), TransferEncoding::quoted_printable);
  EXPECT_EQ(choose_encoding("日本語のテキスト"), TransferEncoding::base64);
  // All ASCII, but one byte over the 998 allowed in a line, so 7bit is ruled out and
  // quoted-printable can break the line.
  EXPECT_EQ(choose_encoding(std::string(999, 'a')), TransferEncoding::quoted_printable);

  // The body mixes a lone CR, a CRLF and a lone LF; each must come out as exactly one CRLF. Being
  // 7bit, the message has no MIME-Version or Content-Type.
  auto ascii = build_message({{"", "a@x.example"}, {"", "b@x.example"}, "Hi", "one\rtwo\r\nthree\n"},
                             std::chrono::sys_seconds{})
                   .value();
  EXPECT_EQ(ascii,
            "From: a@x.example\r\nTo: b@x.example\r\nSubject: Hi\r\nDate: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
            "Content-Transfer-Encoding: 7bit\r\n\r\none\r\ntwo\r\nthree\r\n");
  auto b64 = build_message({{"", "a@x.example"}, {"", "b@x.example"}, "", "日本"}, std::chrono::sys_seconds{}).value();
  // The six bytes of the two characters become eight base64 characters, without padding.
  EXPECT_NE(b64.find("Content-Transfer-Encoding: base64\r\n\r\n5pel5pys\r\n"), std::string::npos);
  // Quoted-printable lines stay within 76 characters.
  auto qp = build_message({{"", "a@x.example"}, {"", "b@x.example"}, "", std::string(200, 'a') + "é "},
                          std::chrono::sys_seconds{})
                .value();
  std::string body = qp.substr(qp.find("\r\n\r\n") + 4);
  // The loop condition finds each line's end and the step skips its CRLF. The 200 letters have no
  // break of their own, so this passes only if soft breaks are inserted.
  for (std::size_t start = 0, end; (end = body.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 76u);
  // The space at the end of the line is written as =20, because mail transport may strip trailing
  // blanks.
  EXPECT_NE(body.find("=C3=A9=20\r\n"), std::string::npos);
}

}  // namespace
}  // namespace email_imap
