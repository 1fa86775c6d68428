// The Messages database as the connector reads it: a generated store of 100,000 messages in
// 2,000 chats (one of them holding 20,000), indexed on the join columns and the message date
// as Messages indexes them. Milliseconds per imessage_sync and per imessage_messages of the
// largest chat.

#include <benchmark/benchmark.h>

#include "imessage/store.h"
#include "imessage/test_fixture.h"
#include "tests/support/env.h"

namespace {

class Store {
 public:
  Store() {
    imessage::testing::MessagesStore store(imessage::chat_db_path());
    store.exec("BEGIN");
    std::vector<std::int64_t> handles;
    for (int i = 0; i < 2000; ++i) handles.push_back(store.handle("+1555" + std::to_string(1000000 + i)));
    for (int c = 0; c < 2000; ++c) {
      const auto chat = store.chat("iMessage;-;+1555" + std::to_string(1000000 + c), "+1555" + std::to_string(1000000 + c));
      store.join(chat, handles[c]);
      const int count = c == 0 ? 20'000 : 40;  // 20,000 + 1,999 × 40 = 99,960
      for (int m = 0; m < count; ++m)
        store.message(chat, {.text = "Message " + std::to_string(m) + " of chat " + std::to_string(c),
                             .date = std::int64_t{700'000'000'000'000'000} + (std::int64_t{m} * 2000 + c) * 1'000'000'000,
                             .is_read = std::int64_t{m % 7 == 0 ? 0 : 1},
                             .handle = handles[c]});
    }
    store.exec(
        "CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join (chat_id, message_id);"
        "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join (message_id);"
        "CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join (handle_id);"
        "CREATE INDEX message_idx_date ON message (date);"
        "COMMIT; ANALYZE;");
  }

 private:
  testsupport::IsolatedEnv env_;
};

Store& store() {
  static Store s;
  return s;
}

void BM_Sync(benchmark::State& state) {
  store();
  for (auto _ : state) {
    auto db = imessage::open_db();
    auto chats = imessage::read_chats(*db);
    if (!chats || (*chats)["chats"].size() != 100) state.SkipWithError("the chat list failed");
  }
}
BENCHMARK(BM_Sync)->Unit(benchmark::kMillisecond);

void BM_MessagesOfTheLargestChat(benchmark::State& state) {
  store();
  for (auto _ : state) {
    auto db = imessage::open_db();
    auto messages = imessage::read_messages(*db, "imessage-1", 1);
    if (!messages || messages->size() != 100) state.SkipWithError("the message list failed");
  }
}
BENCHMARK(BM_MessagesOfTheLargestChat)->Unit(benchmark::kMillisecond);

}  // namespace
