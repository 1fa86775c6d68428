/*
 * Checks the helpers for texts, dates, row ids and groups with tables of inputs, then runs
 * read_chats, read_messages and participants on SQLite files. Most of those tests fill a
 * MessagesStore at chat_db_path, open a second, read-only connection with the fixture's db() and
 * compare the JSON. Expected ids such as imessage-2 follow from the order in which rows are
 * inserted, so moving a store call changes them. The last tests damage, journal or lock the file
 * to fix which error, or which data, a reader gets.
 */
#include "imessage/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "imessage/test_fixture.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace imessage {
namespace {

using namespace std::chrono_literals;
using core::OrderedJson;
using testing::Blob;
using testing::MessagesStore;
using testing::typedstream;

// A plain literal passed here ends at its first NUL, so the two-byte length case builds its string
// with an explicit size.
std::optional<std::string> bytes(std::string_view b) { return std::string(b); }

TEST(MessageText, PlainTextAndAttributedBodies) {
  // The bytes after the class name are not valid UTF-8, which keeps these blobs from being taken
  // as plain text and sends them to the typedstream reader.
  const std::string ns = "xxxxNSString\x01\x94\x84\x01";
  struct Case {
    const char* name;
    std::optional<std::string> text, body;
    std::string out;
  };
  // In the two-byte case 0x81 is followed by 05 00, which reads as 5 and covers "Hello". The
  // length 0x20 claims 32 bytes where five remain. The control character case moves on to "World",
  // but the white space case stops at the three spaces and never reaches "Later", because spaces
  // are a usable string that is then trimmed to nothing.
  const std::vector<Case> cases = {
      {"text as it stands", "  hi \n", std::nullopt, "  hi \n"},
      {"empty text falls back to the body", "", typedstream("Hello"), "Hello"},
      {"a one-byte length", std::nullopt, bytes(ns + "+\x05Hello\x86"), "Hello"},
      {"a two-byte length", std::nullopt, bytes(ns + std::string("+\x81\x05\x00Hello", 9)), "Hello"},
      {"a long text", std::nullopt, typedstream(std::string(300, 'a')), std::string(300, 'a')},
      {"an unknown length marker", std::nullopt, bytes(ns + "+\x83\x05\x00\x00Hello"), kPlaceholder},
      {"a control character skips to the next candidate", std::nullopt,
       bytes(ns + "+\x03" "a\x01" "b+\x05World"), "World"},
      {"a length past the end", std::nullopt, bytes(ns + "+\x20short"), kPlaceholder},
      {"white space only is the placeholder", std::nullopt, bytes(ns + "+\x03   +\x05Later"), kPlaceholder},
      {"a plus as the last byte", std::nullopt, bytes(ns + "+"), kPlaceholder},
      {"a printable blob is text", std::nullopt, bytes("  plain words \t"), "plain words"},
      {"no NSString", std::nullopt, bytes("streamtyped\x01+\x05Hello"), kPlaceholder},
      {"a short blob", std::nullopt, bytes("\x01\x02"), kPlaceholder},
      {"nothing", std::nullopt, std::nullopt, kPlaceholder},
      {"masked", "Your code is 482913", std::nullopt, "Your code is [REDACTED CODE]"},
      {"masked inside the body", "", typedstream("password: hunter22"), "password: [REDACTED CREDENTIAL]"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_text(c.text, c.body), c.out) << c.name;
}

TEST(MessageDate, FromMessagesTime) {
  struct Case {
    std::int64_t value;
    std::optional<std::string> out;
  };
  // 700,000,000 plus the 978,307,200 seconds between 1970 and 2001 is 1,678,307,200, the date of
  // the next three rows. The fraction is written with three or nine digits as needed, or left out.
  // The value just below -1.5 × 10^12 lies 1,500 seconds and one nanosecond before 2001 and checks
  // the rounding down. The largest value fails but the smallest does not, since moving to the 1970
  // epoch adds to both.
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {700'000'000, "2023-03-08T20:26:40+00:00"},
      {700'000'000'123'456'789, "2023-03-08T20:26:40.123456789+00:00"},
      {700'000'000'120'000'000, "2023-03-08T20:26:40.120+00:00"},
      {-1, "2000-12-31T23:59:59+00:00"},
      {-1'500'000'000'001, "2000-12-31T23:34:59.999999999+00:00"},
      {999'999'999'999, std::nullopt},  // seconds, past what a time point holds
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), "1708-09-22T00:12:43.145224192+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_date(c.value), c.out) << c.value;
}

// The prefix is compared with its case, and the number must take up all the rest: spaces, trailing
// letters and a second sign are refused. The largest 64-bit value passes and the next one up does
// not.
TEST(ChatRowId, OnlyPositiveDecimalRows) {
  EXPECT_EQ(chat_row_id("imessage-7"), 7);
  EXPECT_EQ(chat_row_id("imessage-+7"), 7);
  EXPECT_EQ(chat_row_id("imessage-9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  for (const char* bad : {"imessage-0", "imessage--5", "imessage-12x", "imessage-", "imessage-+", "imessage- 1",
                          "iMessage-1", "imessage-9223372036854775808", "imessage-+-1", "7"})
    EXPECT_EQ(chat_row_id(bad).error(), kSelectConversation) << bad;
}

// Either sign is enough: the "+" marker with no participants at all, or two participants under a
// "-" marker.
TEST(IsGroup, MarkerOrParticipants) {
  EXPECT_TRUE(is_group("iMessage;+;chat123", 0));
  EXPECT_FALSE(is_group("iMessage;-;+15550100", 1));
  EXPECT_TRUE(is_group("iMessage;-;+15550100", 2));
  EXPECT_FALSE(is_group("iMessage;+x;chat", 1));
  EXPECT_FALSE(is_group("", 0));
}

// The path is worked out when the fixture is built, after its base class. The stores write there
// and open_db reads there, so both sides meet at the same file.
class StoreTest : public testsupport::IsolatedTest {
 protected:
  core::sqlite::Database db() {
    auto opened = open_db();
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // only recorded here.
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  std::filesystem::path path = chat_db_path();
};

// The expected order follows each chat's newest message: 300 for the group, 200 for Ann, then 50
// and 40. The Jabber chat is dated 999, so it would come first if the service filter let it
// through.
TEST_F(StoreTest, ChatList) {
  MessagesStore store(path);
  const auto a = store.handle("a@example.com"), b = store.handle("b@example.com");
  // A direct chat with a name and unread messages from the other side.
  const auto direct = store.chat("iMessage;-;+15550100", "+15550100", "Ann");
  store.join(direct, a);
  store.message(direct, {.text = "old", .date = std::int64_t{100}, .is_read = std::int64_t{0}, .handle = a});
  // Marked unread but sent by the user, so it must not be counted; the other two messages make the
  // expected 2.
  store.message(direct, {.text = "mine", .date = std::int64_t{150}, .is_from_me = std::int64_t{1}, .is_read = std::int64_t{0}});
  store.message(direct, {.text = "Card number: 4111 1111 1111 1111", .date = std::int64_t{200}, .is_read = std::int64_t{0}, .handle = a});
  // A group named by its participants, joined out of handle order.
  const auto group = store.chat("iMessage;-;chat42", "chat42", "   ");
  store.join(group, b);
  store.join(group, a);
  // Has no text, only a blob, so the preview must come from the attributed body. Its date of 300
  // seconds becomes 00:05:00.
  store.message(group, {.attributed_body = Blob{typedstream("In a blob")}, .date = std::int64_t{300}});
  // No name, no participants, no identifier; an unusable guid.
  const auto bare = store.chat("bad", "");
  store.message(bare, {.text = "x", .date = std::int64_t{50}});
  // Left out: another service, and a chat without messages.
  const auto other = store.chat("Jabber;-;x", "x", "Other", "Jabber");
  store.message(other, {.text = "hidden", .date = std::int64_t{999}});
  store.chat("iMessage;-;empty", "empty", "Empty");
  // A NULL identifier: listed with an empty contactId.
  const auto null_id = store.chat("SMS;-;+1555", nullptr, "Null");
  store.message(null_id, {.text = "y", .date = std::int64_t{40}});

  auto conn = db();
  auto sync = read_chats(conn);
  ASSERT_TRUE(sync) << sync.error();
  const auto& chats = (*sync)["chats"];
  ASSERT_EQ(chats.size(), 4u);
  // Parsing and dumping the expected text removes its line breaks but keeps the order of the keys,
  // so the comparison also checks that order. The guid says "-", and the two participants alone
  // make this a group; its name of three spaces gives way to theirs.
  EXPECT_EQ(chats[0].dump(), OrderedJson::parse(R"({"id":"imessage-2","title":"a@example.com, b@example.com",
      "kind":"group","source":"imessage","unread":0,"lastPreview":"In a blob","lastAt":"2001-01-01T00:05:00+00:00",
      "contactId":"chat42","recipients":["a@example.com","b@example.com"],"canSend":true,"sendDisabledReason":null})")
                                .dump())
      << "participants in handle order";
  EXPECT_EQ(chats[1]["id"], "imessage-1");
  EXPECT_EQ(chats[1]["title"], "Ann");
  EXPECT_EQ(chats[1]["kind"], "direct");
  EXPECT_EQ(chats[1]["unread"], 2);
  EXPECT_EQ(chats[1]["lastPreview"], "Card number: [REDACTED CARD]");
  // With no name, handle or identifier nothing is left for a title. The guid "bad" has no fields,
  // so the chat is listed but cannot be sent to.
  EXPECT_EQ(chats[2]["title"], "");
  EXPECT_EQ(chats[2]["canSend"], false);
  EXPECT_EQ(chats[2]["sendDisabledReason"], "This Messages thread has an unsupported identifier. Open it in Messages.");
  EXPECT_EQ(chats[3]["contactId"], "");
  EXPECT_EQ((*sync)["connections"].dump(),
            R"([{"source":"imessage","connected":true,"mode":"native","displayLabel":"Mac Messages · read-only database"}])");
}

TEST_F(StoreTest, MessagesOldestFirst) {
  MessagesStore store(path);
  const auto bob = store.handle("+15550100");
  const auto chat = store.chat("iMessage;-;+15550100", "+15550100");
  // These 105 messages and the three below make 108, so the limit of 100 drops m0 to m7 and the
  // answer begins with m8.
  for (int i = 0; i < 105; ++i) store.message(chat, {.text = "m" + std::to_string(i), .date = std::int64_t{1000 + i}, .handle = bob});
  store.message(chat, {.text = "tie", .date = std::int64_t{1104}});  // same date, higher ROWID: newest
  store.message(chat, {.text = "from me", .date = std::int64_t{2000}, .is_from_me = std::int64_t{1}});
  // SQLite keeps a word as text even in an integer column, so the flag cannot be read as a number
  // and the message counts as inbound.
  store.message(chat, {.text = "text flag", .date = std::int64_t{3000}, .is_from_me = std::string("one")});

  auto conn = db();
  // The id is spelled with a plus sign to show that it comes back as written, while the separate
  // row number selects the chat.
  auto messages = read_messages(conn, "imessage-+1", 1);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 100u);
  EXPECT_EQ((*messages)[0]["text"], "m8");
  const auto& last = (*messages)[99];
  EXPECT_EQ(last.dump(), OrderedJson::parse(R"({"id":"imsg-108","chatId":"imessage-+1","source":"imessage","kind":"text",
      "text":"text flag","at":"2001-01-01T00:50:00+00:00","direction":"inbound",
      "from":{"id":"","displayName":"Contact","isMe":false},"status":"sent"})")
                         .dump());
  EXPECT_EQ((*messages)[98]["from"].dump(), R"({"id":"","displayName":"Me","isMe":true})");
  // Shares its date with m104 and comes after it, because the higher ROWID counts as newer.
  EXPECT_EQ((*messages)[97]["text"], "tie");
  EXPECT_EQ((*messages)[96]["from"].dump(), R"({"id":"+15550100","displayName":"+15550100","isMe":false})");

  // No such chat exists, yet the answer is an empty array; read_messages leaves it to its caller
  // to tell a missing chat from an empty one.
  auto none = read_messages(conn, "imessage-99", 99);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
}

TEST_F(StoreTest, Participants) {
  MessagesStore store(path);
  const auto h1 = store.handle("one"), h2 = store.handle("two"), h3 = store.handle(nullptr), h4 = store.handle("four");
  const auto chat = store.chat("iMessage;+;g", "g");
  // Joined out of order on purpose: the result must follow the handles' own ROWIDs, not the order
  // of the join rows.
  for (auto h : {h4, h2, h3, h1}) store.join(chat, h);
  auto conn = db();
  EXPECT_EQ(participants(conn, chat, true).value(), (std::vector<std::string>{"one", "two", "four"}));
  EXPECT_EQ(participants(conn, chat, false).error(), kCannotReadRecipients) << "the list needs text in every row";
  EXPECT_TRUE(participants(conn, 99, true).value().empty());

  // A column without a declared type keeps an integer as an integer.
  store.exec("DROP TABLE handle; CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id, service TEXT);"
             "INSERT INTO handle VALUES (1, 'one', 'iMessage'), (2, 42, 'iMessage')");
  // Of the four joined handles only 1 and 2 still have rows. The second now holds the integer 42,
  // which fails even with `skip_null`, since that excuses a NULL and nothing else.
  auto integer = participants(conn, chat, true);
  ASSERT_FALSE(integer) << "an integer handle";
  EXPECT_EQ(integer.error(), kCannotReadRecipients);
}

TEST_F(StoreTest, DatabasesThatCannotBeRead) {
  EXPECT_EQ(open_db().error(), kCannotOpen);

  std::filesystem::create_directories(path.parent_path());
  // SQLite does not look at the contents when it opens a file, so db() succeeds on this junk and
  // the error appears only when a query is prepared.
  testsupport::spill(path, std::string(8192, 'x'));
  auto junk = db();
  EXPECT_EQ(read_chats(junk).error(), kSchemaUnsupported);
  EXPECT_EQ(read_messages(junk, "imessage-1", 1).error(), kSchemaUnsupported);
  std::filesystem::remove(path);

  {
    MessagesStore store(path);
    const auto chat = store.chat("iMessage;-;a", "a");
    store.message(chat, {.text = "x", .date = std::int64_t{1}});
    store.exec("DROP TABLE chat_handle_join");
  }
  auto conn = db();
  // The chat query does not use the dropped table, so its row is found and the error comes from
  // the participants query inside the list.
  EXPECT_EQ(read_chats(conn).error(), kCannotReadRecipients);
}

// The list must be readable both while the store that wrote it still exists and after its scope
// has ended.
TEST_F(StoreTest, WriteAheadLogWithItsWriterOpenAndClosed) {
  {
    MessagesStore store(path, true);
    const auto chat = store.chat("iMessage;-;a", "a");
    store.message(chat, {.text = "while open", .date = std::int64_t{1}});
    // Opened while the store is still alive, so the reader has to find a message that may so far
    // be only in the log.
    auto conn = db();
    auto sync = read_chats(conn);
    ASSERT_TRUE(sync) << sync.error();
    EXPECT_EQ((*sync)["chats"][0]["lastPreview"], "while open");
  }
  auto conn = db();
  auto sync = read_chats(conn);
  ASSERT_TRUE(sync) << sync.error();
  EXPECT_EQ((*sync)["chats"].size(), 1u);
}

TEST_F(StoreTest, ALockReleasedWithinTheBusyTimeOut) {
  MessagesStore store(path);
  const auto chat = store.chat("iMessage;-;a", "a");
  store.message(chat, {.text = "before", .date = std::int64_t{1}});
  auto conn = db();
  // The exclusive lock keeps the reader out until the commit. Seeing "after" proves that it waited
  // instead of failing or returning the old text.
  store.exec("BEGIN EXCLUSIVE; UPDATE message SET text = 'after'");
  // Another thread has to commit, because this one is blocked inside read_messages. The 300 ms are
  // well within the two seconds of kBusyTimeout.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    store.exec("COMMIT");
  });
  auto messages = read_messages(conn, "imessage-1", 1);
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  release.join();
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ((*messages)[0]["text"], "after");
}

}  // namespace
}  // namespace imessage
