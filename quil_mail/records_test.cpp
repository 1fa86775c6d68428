#include "quil_mail/records.h"

#include <gtest/gtest.h>

namespace quil_mail {
namespace {

MailMessage sample() {
  return {"id1", "t1", "google", "ada@example.com", "a <a@x>", "b@x", "Your login code is 123456",
          "password: hunter22", "2024-01-01T00:00:00+00:00", true, false};
}

TEST(Records, JsonKeysInOrder) {
  core::OrderedJson m = sample();
  EXPECT_EQ(core::dump_compact(m),
            R"({"id":"id1","threadId":"t1","provider":"google","account":"ada@example.com","from":"a <a@x>","to":"b@x",)"
            R"("subject":"Your login code is 123456","preview":"password: hunter22","date":"2024-01-01T00:00:00+00:00",)"
            R"("unread":true,"flagged":false})");

  MailPage page{{{"google", "ada@example.com"}}, {}, {{"google:ada@example.com", "p30"}}, {"bob@x: failed"}};
  EXPECT_EQ(core::dump_compact(core::OrderedJson(page)),
            R"({"accounts":[{"provider":"google","email":"ada@example.com"}],"messages":[],)"
            R"("cursors":{"google:ada@example.com":"p30"},"errors":["bob@x: failed"]})");
  EXPECT_EQ(core::dump_compact(core::OrderedJson(MailPage{})), R"({"accounts":[],"messages":[],"cursors":{},"errors":[]})");

  MailBody body{sample(), "text", "r@x", "<m@x>", "<r@x>", {{"a.pdf", 3}, {nullptr, nullptr}}};
  const std::string json = core::dump_compact(core::OrderedJson(body));
  EXPECT_TRUE(json.starts_with(R"({"message":{"id":"id1",)")) << json;
  EXPECT_TRUE(json.ends_with(R"("body":"text","replyTo":"r@x","messageId":"<m@x>","references":"<r@x>",)"
                             R"("attachments":[{"name":"a.pdf","size":3},{"name":null,"size":null}]})"))
      << json;
}

TEST(Records, RedactionMasksTextsAndDropsThreadingHeaders) {
  MailMessage m = redacted(sample());
  EXPECT_EQ(m.subject, "Your login code is [REDACTED CODE]");
  EXPECT_EQ(m.preview, "password: [REDACTED CREDENTIAL]");
  EXPECT_EQ(m.id, "id1");
  EXPECT_TRUE(m.unread);

  MailBody b = redacted(MailBody{sample(), "card 4111 1111 1111 1111", "password=abcd1234", "<m@x>", "<r@x>",
                                 {{"code 123456 is your login code.pdf", 1}, {7, 2}}});
  EXPECT_EQ(b.message.subject, "Your login code is [REDACTED CODE]");
  EXPECT_EQ(b.body, "card [REDACTED CARD]");
  EXPECT_EQ(b.reply_to, "password=[REDACTED CREDENTIAL]");
  EXPECT_EQ(b.message_id, "");
  EXPECT_EQ(b.references, "");
  EXPECT_EQ(b.attachments[0].name, "code [REDACTED CODE] is your login code.pdf");
  EXPECT_EQ(b.attachments[1].name, 7);
}

}  // namespace
}  // namespace quil_mail
