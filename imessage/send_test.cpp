/*
 * Tests sending in two layers. The functions that choose a target, build the program and translate
 * error output are compared with exact strings; then send_message runs against a database the
 * fixture fills, with a fake osascript that records its arguments and standard input. The runner
 * under test comes from the process-wide settings, so the fixture installs it in its constructor
 * and puts the defaults back in its destructor. The tests count the recorded calls too, which
 * shows that a refusal came before anything was started.
 */
#include "imessage/send.h"

#include <gtest/gtest.h>

#include <regex>

#include "imessage/settings.h"
#include "imessage/store.h"
#include "imessage/test_fixture.h"
#include "platform/applescript.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"

namespace imessage {
namespace {

using testing::MessagesStore;

// Flattens a resolution into one line so that a single table can hold refusals, direct targets and
// groups. Candidates keep their order, so a swapped order fails the comparison.
std::string describe(const core::Result<SendTarget>& t) {
  if (!t) return "refused: " + t.error();
  if (const auto* d = std::get_if<DirectTarget>(&*t)) return "direct " + d->handle;
  std::string out = "group";
  for (const auto& c : std::get<GroupTarget>(*t).candidates) out += " " + c;
  return out;
}

// A direct chat goes to its identifier; when that is blank, to the sole participant, and with
// none, to the guid's last field with its spaces kept. That is why the last row expects two
// spaces, one from describe and one from the handle. A group takes its service from the guid
// unless that is "any": then the service column decides, RCS is addressed as SMS, and an empty
// column gives both candidates. Two participants make a group even of a "-" guid, whose marker
// stays in the candidate.
TEST(SendTarget, Resolution) {
  struct Case {
    const char* guid;
    const char* identifier;
    const char* service;
    std::vector<std::string> participants;
    std::string expected;
  };
  const std::string unsupported = std::string("refused: ") + kUnsupportedIdentifier;
  const std::vector<Case> cases = {
      {"iMessage;-;+15550100", "+15550100", "iMessage", {"+15550100"}, "direct +15550100"},
      {"iMessage;-;a;b;c", "x", "iMessage", {}, "direct x"},
      {"imessage;-;a", "a", "iMessage", {}, unsupported},
      {"iMessage;*;a", "a", "iMessage", {}, unsupported},
      {"iMessage;-; ", "a", "iMessage", {}, unsupported},
      {"iMessage;-", "a", "iMessage", {}, unsupported},
      {"any;+;chat1", "chat1", "RCS", {}, "group SMS;+;chat1"},
      {"any;+;chat1", "chat1", "", {}, "group iMessage;+;chat1 SMS;+;chat1"},
      {"any;+;chat1", "chat1", "iMessage", {}, "group iMessage;+;chat1"},
      {"RCS;+;chat1", "chat1", "iMessage", {}, "group SMS;+;chat1"},
      {"iMessage;+;chat1", " ", "iMessage", {}, std::string("refused: ") + kGroupWithoutIdentifier},
      {"iMessage;-;chat9", "chat9", "iMessage", {"a", "b"}, "group iMessage;-;chat9"},
      {"SMS;-;+1555", "  ", "SMS", {"+1666", "+1777"}, std::string("refused: ") + kGroupWithoutIdentifier},
      {"SMS;-;+1555", "  ", "SMS", {"+1666"}, "direct +1666"},
      {"SMS;-; +1555", "", "SMS", {}, "direct  +1555"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(send_target(c.guid, c.identifier, c.service, c.participants)), c.expected) << c.guid;
}

TEST(SendScript, LiteralsAndPrograms) {
  // The expected value is a raw string, so its backslashes are real characters: a line feed must
  // come out as a backslash and an n, or it would break the literal across lines of the program.
  EXPECT_EQ(applescript_string("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  // The text stands in the program twice, since a failed iMessage send is tried again over SMS.
  // The three listed error numbers are raised again instead, so a refused permission still reaches
  // the error output with its number, where send_error looks for it.
  EXPECT_EQ(send_script(DirectTarget{"+1555"}, "Hi \"you\""),
            "tell application \"Messages\"\n"
            "try\n"
            "send \"Hi \\\"you\\\"\" to participant \"+1555\" of account (1st account whose service type = iMessage)\n"
            "on error errorMessage number errorNumber\n"
            "if errorNumber is -1743 or errorNumber is -128 or errorNumber is -1712 then error errorMessage number "
            "errorNumber\n"
            "send \"Hi \\\"you\\\"\" to participant \"+1555\" of account (1st account whose service type = SMS)\n"
            "end try\n"
            "end tell");
  // A group is sent only when exactly one candidate is an existing chat. No match and two matches
  // both raise the error, so the program never picks between two conversations.
  EXPECT_EQ(send_script(GroupTarget{{"iMessage;+;c", "SMS;+;c"}}, "x"),
            "tell application \"Messages\"\n"
            "set matchingIDs to {}\n"
            "repeat with candidateID in {\"iMessage;+;c\", \"SMS;+;c\"}\n"
            "if (count of (every chat whose id is (contents of candidateID))) is 1 then set end of matchingIDs to "
            "contents of candidateID\n"
            "end repeat\n"
            "if (count of matchingIDs) is not 1 then error \"Open this exact group in Messages first\"\n"
            "set targetID to item 1 of matchingIDs\n"
            "send \"x\" to chat id targetID\n"
            "end tell");
}

// The number -1743 decides, not the words around it, and bytes that are not UTF-8 do not hide it.
// Other output, even none, gives the general text.
TEST(SendError, OnlyARefusedPermissionIsTold) {
  EXPECT_EQ(send_error("11:42: execution error: Not authorized to send Apple events to Messages. (-1743)"),
            kAutomationDenied);
  EXPECT_EQ(send_error("execution error: Open this exact group in Messages first (-2700)"), kNotAccepted);
  EXPECT_EQ(send_error("\xff\xfe -1743"), kAutomationDenied);
  EXPECT_EQ(send_error(""), kNotAccepted);
}

// Holds a direct chat with one participant, a named group with two, and a chat whose identifier is
// NULL. The fake tool is a member and so is in place before the constructor's body runs.
class SendTest : public testsupport::IsolatedTest {
 protected:
  SendTest() {
    MessagesStore store(chat_db_path());
    const auto bob = store.handle("+15550100");
    direct = store.chat("iMessage;-;+15550100", "+15550100");
    store.join(direct, bob);
    store.message(direct, {.text = "hi", .date = std::int64_t{1}});
    group = store.chat("iMessage;+;chat77", "chat77", "Team");
    for (const char* h : {"a@x.com", "b@x.com"}) store.join(group, store.handle(h));
    null_identifier = store.chat("iMessage;-;+1", nullptr);
    Settings s;
    // Set explicitly because the default on Linux starts nothing; through this runner the calls
    // reach the fake tool.
    s.applescript = platform::osascript_runner();
    set_settings(s);
  }
  // The settings outlive the test, so a runner left here would be used by whichever test comes
  // next in the process.
  ~SendTest() override { set_settings(Settings{}); }

  std::string id(std::int64_t row) { return "imessage-" + std::to_string(row); }

  std::int64_t direct = 0, group = 0, null_identifier = 0;
  testsupport::FakeTool osascript{env.bin(), "osascript"};
};

TEST_F(SendTest, TheProgramTravelsOnStandardInput) {
  auto sent = send_message(id(direct), "  See you at 5, code 482913 is your login code");
  ASSERT_TRUE(sent) << sent.error();
  // The returned object is masked, while the program on standard input, compared below, carries
  // the real code: the recipient gets what was typed, leading spaces included.
  EXPECT_EQ((*sent)["text"], "  See you at 5, code [REDACTED CODE] is your login code");
  EXPECT_TRUE(std::regex_match((*sent)["id"].get<std::string>(), std::regex("imsg-out-[0-9]{13}")));
  // The fraction may be absent or have three, six or nine digits, and UTC is written as +00:00,
  // not Z.
  EXPECT_TRUE(std::regex_match((*sent)["at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ((*sent)["from"].dump(), R"({"displayName":"Me","isMe":true})");
  EXPECT_FALSE(sent->contains("kind"));

  ASSERT_TRUE(send_message(id(group), "all"));
  const auto calls = osascript.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The lone "-" makes osascript read its program from standard input, so the message does not
  // appear among the process arguments.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-"}));
  EXPECT_EQ(calls[0].stdin_data,
            send_script(DirectTarget{"+15550100"}, "  See you at 5, code 482913 is your login code"));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"-"}));
  EXPECT_EQ(calls[1].stdin_data, send_script(GroupTarget{{"iMessage;+;chat77"}}, "all"));
}

TEST_F(SendTest, FailuresOfTheScript) {
  osascript.prints_to_stderr("execution error: Not authorized to send Apple events to Messages. (-1743)").exits(1);
  EXPECT_EQ(send_message(id(direct), "x").error(), kAutomationDenied);
  osascript.prints_to_stderr("execution error: Open this exact group in Messages first (-2700)").exits(1);
  EXPECT_EQ(send_message(id(group), "x").error(), kNotAccepted);

  // The program outgrows a pipe buffer, and the tool leaves while it is being written.
  osascript.prints_to_stderr("").exits(0);
  // Each quote is escaped to two bytes and the direct program holds the text twice, so 32,000
  // quotes become 128,000 bytes, more than the usual 65,536 of a Linux pipe.
  const std::string quotes(kMaxMessageBytes, '"');
  ASSERT_TRUE(send_message(id(direct), quotes));
  EXPECT_EQ(osascript.calls().back().stdin_data, send_script(DirectTarget{"+15550100"}, quotes));
  // Now the tool exits without reading, so the write itself fails and that failure is reported,
  // not the exit status.
  osascript.ignores_stdin();
  EXPECT_EQ(send_message(id(direct), quotes).error(), kCannotPass);
}

TEST_F(SendTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string chat;
    std::string text;
    const char* error;
  };
  // The limit counts bytes, and one past it is refused. A chat whose identifier is NULL counts as
  // gone although its row exists. The text with a NUL is built with an explicit length of 3, since
  // a plain literal would end at "a".
  const std::vector<Case> cases = {
      {id(direct), "", kWriteMessage},
      {id(direct), " \n\t ", kWriteMessage},
      {id(direct), std::string(kMaxMessageBytes + 1, 'x'), kWriteMessage},
      {"imessage-x", "hi", kSelectConversation},
      {id(99), "hi", kThreadGone},
      {id(null_identifier), "hi", kThreadGone},
      {id(direct), std::string("a\0b", 3), kNotAccepted},
  };
  for (const auto& c : cases) EXPECT_EQ(send_message(c.chat, c.text).error(), c.error) << c.chat;
  EXPECT_TRUE(osascript.calls().empty());
  // Exactly 32,000 bytes pass. This is the one call that the count at the end of the test expects.
  ASSERT_TRUE(send_message(id(direct), std::string(kMaxMessageBytes, 'x')));

  // Without a runner of its own the Linux default starts nothing.
  set_settings(Settings{});
  EXPECT_EQ(send_message(id(direct), "hi").error(), kCannotStart);
  EXPECT_EQ(osascript.calls().size(), 1u);
}

// The order matters: with the join table dropped the database still opens and the chat is found,
// so the recipients are what fails. Once the file is removed, opening fails first.
TEST_F(SendTest, RecipientsThatCannotBeRead) {
  testing::run_sql(chat_db_path(), "DROP TABLE chat_handle_join");
  EXPECT_EQ(send_message(id(direct), "hi").error(), kCannotReadRecipients);
  std::filesystem::remove(chat_db_path());
  EXPECT_EQ(send_message(id(direct), "hi").error(), kCannotOpen);
}

}  // namespace
}  // namespace imessage
