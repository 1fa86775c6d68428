#include "quil_mail/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quil_mail {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Redact, Rules) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"nothing to mask", "Lunch at 12:30? Bring 3 chairs.", "Lunch at 12:30? Bring 3 chairs."},

      {"two key blocks keep the text between them",
       "a -----BEGIN RSA PRIVATE KEY-----\nMIIEpAIB\n-----END RSA PRIVATE KEY----- mid "
       "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END EC PRIVATE KEY----- z",
       "a [REDACTED CREDENTIAL] mid [REDACTED CREDENTIAL] z"},
      {"a key block without its end stays", "-----BEGIN PRIVATE KEY-----\nMC4C", "-----BEGIN PRIVATE KEY-----\nMC4C"},
      {"key lines are case-sensitive", "-----begin private key-----\nx\n-----end private key-----",
       "-----begin private key-----\nx\n-----end private key-----"},

      {"published token formats",
       "sk-abcdefghijklmnop1234 AIzaSyA1234567890abcdefghij ghp_abcdefghijklmnopqrstu "
       "github_pat_11ABCDEFGHIJKLMNOPQRST xoxb-1234567890 AKIAABCDEFGHIJKLMNOP ASIA0123456789ABCDEF",
       "[REDACTED CREDENTIAL] [REDACTED CREDENTIAL] [REDACTED CREDENTIAL] [REDACTED CREDENTIAL] "
       "[REDACTED CREDENTIAL] [REDACTED CREDENTIAL] [REDACTED CREDENTIAL]"},
      {"too short or another case", "sk-short SK-abcdefghijklmnop1234 akiaabcdefghijklmnop",
       "sk-short SK-abcdefghijklmnop1234 akiaabcdefghijklmnop"},
      {"a web token", "t=eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeK.", "t=[REDACTED CREDENTIAL]."},

      {"a bearer header keeps its label", "Authorization: Bearer abc.def-ghi/jk+l==; next",
       "Authorization: Bearer [REDACTED CREDENTIAL]; next"},
      {"at most two equals signs are masked", "authorization:\tbasic dXNlcjpw=== x",
       "authorization:\tbasic [REDACTED CREDENTIAL]= x"},

      {"a labelled password", "password: hunter22", "password: [REDACTED CREDENTIAL]"},
      {"a value of three characters stays", "password: abc", "password: abc"},
      {"a label needs its separator", "password hunter22", "password hunter22"},
      {"labels in any case, is as separator", "API_KEY = \"abcd1234\" and Client-Secret is s3cr3t.v4lue",
       "API_KEY = \"[REDACTED CREDENTIAL]\" and Client-Secret is [REDACTED CREDENTIAL]"},
      {"a labelled secret is no code", "access token: 123456", "access token: [REDACTED CREDENTIAL]"},
      {"word boundaries are Unicode", "Ñpassword: hunter22", "Ñpassword: hunter22"},
      {"letters that match s and k without case", "authorization: Ba\u017Fic dXNlcjpw; access_to\u212Aen=abcd1234",
       "authorization: Ba\u017Fic [REDACTED CREDENTIAL]; access_to\u212Aen=[REDACTED CREDENTIAL]"},

      {"a code after its phrase", "Your verification code is 123456.", "Your verification code is [REDACTED CODE]."},
      {"a sentence that goes on stays", "Your verification code follows below.",
       "Your verification code follows below."},
      {"a code in capitals", "Sign-in code: ABCDEF", "Sign-in code: [REDACTED CODE]"},
      {"a code in groups", "OTP 123 456", "OTP [REDACTED CODE]"},
      {"the stretch up to an ordinary word is used up", "verification code is sent: 123456",
       "verification code is sent: 123456"},
      {"phrases in any case", "LOGIN CODE = 4821", "LOGIN CODE = [REDACTED CODE]"},

      {"a code before its phrase", "123456 is your verification code", "[REDACTED CODE] is your verification code"},
      {"dashes before the phrase", "4821 \u2014 your login code, 5522 \u2013 2FA code, 9911 - passcode",
       "[REDACTED CODE] \u2014 your login code, [REDACTED CODE] \u2013 2FA code, [REDACTED CODE] - passcode"},

      {"a card phrase masks any checksum", "Card number: 4111 1111 1111 1112", "Card number: [REDACTED CARD]"},
      {"a card phrase with twelve digits", "Credit card no. 1234-5678-9012", "Credit card no. [REDACTED CARD]"},
      {"a bare card that passes the checksum", "pay 4111 1111 1111 1111 now", "pay [REDACTED CARD] now"},
      {"a bare card that fails it", "4111 1111 1111 1112", "4111 1111 1111 1112"},
      {"equal digits", "4444444444444444", "4444444444444444"},
      {"twelve bare digits", "123456789012", "123456789012"},
      {"a security code", "CVV: 123, card security code is 4321", "CVV: [REDACTED CODE], card security code is [REDACTED CODE]"},

      {"a secret after a byte that is not UTF-8", "\xff password: hunter22",
       "\xEF\xBF\xBD password: [REDACTED CREDENTIAL]"},
      {"a secret after an unclosed key block", "-----BEGIN PRIVATE KEY-----\npassword: hunter22",
       "-----BEGIN PRIVATE KEY-----\npassword: [REDACTED CREDENTIAL]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_mail_text(c.in), c.out) << c.name;
}

// Each secret alone in an ordinary sentence, one row per rule and per shape of what it
// matches: a text holding nothing else the rules look for must still be masked.
TEST(Redact, EachSecretAloneInASentence) {
  const struct {
    const char* secret;  // between "Here it is: " and " thanks."
    const char* masked;
  } cases[] = {
      {"sk-abcdefghijklmnop1234", "[REDACTED CREDENTIAL]"},
      {"AIzaSyA1234567890abcdefghij", "[REDACTED CREDENTIAL]"},
      {"ghp_abcdefghijklmnopqrstu", "[REDACTED CREDENTIAL]"},
      {"gho_abcdefghijklmnopqrstu", "[REDACTED CREDENTIAL]"},
      {"github_pat_11ABCDEFGHIJKLMNOPQRST", "[REDACTED CREDENTIAL]"},
      {"xoxp-1234567890", "[REDACTED CREDENTIAL]"},
      {"AKIAABCDEFGHIJKLMNOP", "[REDACTED CREDENTIAL]"},
      {"ASIA0123456789ABCDEF", "[REDACTED CREDENTIAL]"},
      {"eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeK", "[REDACTED CREDENTIAL]"},
      {"-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----", "[REDACTED CREDENTIAL]"},
      {"Bearer abc.def-ghi", "Bearer [REDACTED CREDENTIAL]"},
      {"Authorization: Basic dXNlcjpw", "Authorization: Basic [REDACTED CREDENTIAL]"},
      {"api key: abcd1234", "api key: [REDACTED CREDENTIAL]"},
      {"client_secret=s3cr3t.v4lue", "client_secret=[REDACTED CREDENTIAL]"},
      {"Access-Token is tok3n.x", "Access-Token is [REDACTED CREDENTIAL]"},
      {"refresh token = r3fr3sh", "refresh token = [REDACTED CREDENTIAL]"},
      {"password: hunter22", "password: [REDACTED CREDENTIAL]"},
      {"PASSWD=hunter22", "PASSWD=[REDACTED CREDENTIAL]"},
      {"your code 482913", "your code [REDACTED CODE]"},
      {"security passcode: 4821", "security passcode: [REDACTED CODE]"},
      {"one time code: 739201", "one time code: [REDACTED CODE]"},
      {"OTP 123 456", "OTP [REDACTED CODE]"},
      {"passcode ABCDEF", "passcode [REDACTED CODE]"},
      {"482913 is your login code", "[REDACTED CODE] is your login code"},
      {"5522 - one time passcode", "[REDACTED CODE] - one time passcode"},
      {"debit card number 1234-5678-9012", "debit card number [REDACTED CARD]"},
      {"PAN: 4111111111111112", "PAN: [REDACTED CARD]"},
      {"CVC 987", "CVC [REDACTED CODE]"},
      {"card security code is 4321", "card security code is [REDACTED CODE]"},
      {"4111 1111 1111 1111", "[REDACTED CARD]"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("Here it is: ") + c.secret + " thanks.";
    EXPECT_EQ(redact_mail_text(text), std::string("Here it is: ") + c.masked + " thanks.") << c.secret;
    EXPECT_EQ(detail::redact_every_rule(text), redact_mail_text(text)) << c.secret;
  }
}

TEST(Redact, ConcurrentFirstCallersShareOnePatternSet) {
  const std::string text = "Your login code is 739201; password: hunter22; 4111-1111-1111-1111";
  const std::string expected =
      "Your login code is [REDACTED CODE]; password: [REDACTED CREDENTIAL]; [REDACTED CARD]";
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &text] { r = redact_mail_text(text); });
  }
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace quil_mail
