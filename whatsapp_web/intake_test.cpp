// The bridge's messages as the view's handler receives them on the test backend: what is
// dropped without a trace, what an accepted message records, when a notification is shown, and
// that nothing of it reaches the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "tests/support/desktop_session.h"
#include "tests/support/files.h"
#include "whatsapp_web/intake.h"
#include "whatsapp_web/test_fixture.h"

namespace whatsapp_web {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fixture::body;
using fixture::bridge_message;
using Note = std::pair<std::string, std::string>;  // title, body
using namespace std::chrono_literals;

class IntakeTest : public fixture::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    ASSERT_TRUE(call("whatsapp_web_open").ok);
    ASSERT_TRUE(app.run_until([&] { return view() && !view()->evaluations().empty(); }));
    n = nonce();
  }

  // What the handler installed in the view does with `message` (its view unless it names one).
  void receive(shell::ScriptMessage message) {
    if (!message.view) message.view = app.handle().get_webview(kViewLabel);
    auto handler = view()->handlers().at(0).receive;
    handler(message);
  }
  void receive(const std::string& text) { receive(bridge_message(text)); }

  static Json note(const std::string& sender, std::optional<std::string> preview = std::nullopt) {
    Json n = {{"sender", sender}};
    if (preview) n["preview"] = *preview;
    return n;
  }

  // Every notification shown, sorted (each is shown by a task of its own, in no set order).
  std::vector<Note> shown(std::size_t expected) {
    testsupport::wait_until([&] { return notifier->shown().size() >= expected; }, 5s);
    std::vector<Note> notes;
    for (const auto& shown_note : notifier->shown()) notes.emplace_back(shown_note.title, shown_note.body);
    std::sort(notes.begin(), notes.end());
    return notes;
  }

  std::string n;
};

TEST_F(IntakeTest, MessagesThatFailACheckChangeNothing) {
  receive(body(n, true, 1));  // a linked status, so that a candidate could notify
  const auto seen = lock_state()->last_seen;
  const std::size_t emitted = statuses().size();

  auto with = [&](auto change) {
    auto m = bridge_message(body(n, true, 2, note("Ada")));
    change(m);
    return m;
  };
  const std::string many(1000, 'e');
  std::string accented;
  for (int i = 0; i < 1100; ++i) accented += "\xC3\xA9";  // 1100 units, 2200 bytes
  const std::pair<const char*, shell::ScriptMessage> cases[] = {
      {"another nonce", bridge_message(body(std::string(32, '0'), true, 2, note("Ada")))},
      {"unread 10000", bridge_message(body(n, true, 10000))},
      {"unread 3.0", bridge_message(body(n, true, 3.0))},
      {"unread -1", bridge_message(body(n, true, -1))},
      {"unread as text", bridge_message(body(n, true, "2"))},
      {"a repeated key", bridge_message(R"({"nonce":")" + n + R"(","linked":true,"unread":2,"unread":3})")},
      {"an unknown key", bridge_message(R"({"nonce":")" + n + R"(","linked":true,"unread":2,"x":1})")},
      {"no linked", bridge_message(R"({"nonce":")" + n + R"(","unread":2})")},
      {"not an object", bridge_message("[1,2]")},
      {"not JSON", bridge_message("{\"nonce\":")},
      {"a notification while not linked", bridge_message(body(n, false, 2, note("Ada")))},
      {"a preview while previews are off", bridge_message(body(n, true, 2, note("Ada", "hi")))},
      {"an empty sender", bridge_message(body(n, true, 2, note("")))},
      {"a sender of 101", bridge_message(body(n, true, 2, note(std::string(101, 'a'))))},
      {"a notification key unknown", bridge_message(body(n, true, 2, {{"sender", "Ada"}, {"icon", "x"}}))},
      {"2049 units", bridge_message(body(n, true, 2, note("Ada")) + std::string(2049, ' '))},
      {"2048 units, more bytes", bridge_message(body(n + accented, true, 2))},
      {"a sub-frame", with([](auto& m) { m.main_frame = false; })},
      {"the page's world", with([](auto& m) { m.world = ""; })},
      {"another handler", with([](auto& m) { m.handler = "tolvekos"; })},
      {"another view", with([&](auto& m) { m.view = app.handle().get_webview("main"); })},
      {"without TLS", with([](auto& m) { m.origin.protocol = "http"; })},
      {"another host", with([](auto& m) { m.origin.host = "whatsapp.com"; })},
      {"another port", with([](auto& m) { m.origin.port = 8443; })},
      {"not a text", with([](auto& m) { m.text_units.reset(); })},
  };
  ASSERT_LE(core::utf16_units(body(n + accented, true, 2)), kMaxBody);
  for (const auto& [name, message] : cases) {
    receive(message);
    auto state = lock_state();
    EXPECT_EQ(state->last_seen, seen) << name;
    EXPECT_EQ(state->unread, 1u) << name;
    EXPECT_EQ(state->notices_in_window, 0u) << name;
  }
  // While a disconnect runs, even a good message goes.
  lock_state()->disconnecting = true;
  receive(body(n, true, 5));
  lock_state()->disconnecting = false;
  EXPECT_EQ(lock_state()->unread, 1u);

  EXPECT_EQ(statuses().size(), emitted);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(notifier->shown().empty());
}

TEST_F(IntakeTest, AcceptedMessagesSetTheStatusAndMarkTheFirstLinkOnce) {
  receive(body(n, false, 7));
  auto status = statuses().back().payload;
  EXPECT_EQ(status["bridgeActive"], true);
  EXPECT_EQ(status["linked"], false);
  EXPECT_EQ(status["unread"], 0);
  EXPECT_EQ(lock_state()->unread, 0u);
  EXPECT_FALSE(on_disk().ever_linked);

  auto on_443 = bridge_message(body(n, true, 12));
  on_443.origin.port = 443;
  receive(on_443);
  status = statuses().back().payload;
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["unread"], 12);
  EXPECT_EQ(status["displayLabel"], "Connected");
  EXPECT_TRUE(on_disk().ever_linked);

  // Written once: a second write would bring the file back.
  fs::remove(file);
  receive(body(n, true, 13));
  EXPECT_EQ(statuses().back().payload["unread"], 13);
  EXPECT_FALSE(fs::exists(file));

  // A load forgets the report until the next message.
  ASSERT_TRUE(view()->navigate({"https://web.whatsapp.com/", false, false, true}));
  EXPECT_EQ(statuses().back().payload["bridgeActive"], false);
  EXPECT_EQ(statuses().back().payload["displayLabel"], "Session expired \u2014 reconnect");
}

TEST_F(IntakeTest, NotificationsNeedALinkedStatusAndComeAtMostFiveASecond) {
  // The first message after a load only sets the status.
  receive(body(n, true, 1, note("Ada")));
  EXPECT_EQ(statuses().back().payload["linked"], true);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(notifier->shown().empty());

  for (int i = 0; i < 6; ++i) receive(body(n, true, 2 + i, note("S" + std::to_string(i))));
  EXPECT_EQ(shown(5), (std::vector<Note>{{"S0", std::string(kNewMessage)},
                                         {"S1", std::string(kNewMessage)},
                                         {"S2", std::string(kNewMessage)},
                                         {"S3", std::string(kNewMessage)},
                                         {"S4", std::string(kNewMessage)}}));
  // A second later there is room again.
  lock_state()->notice_window_start = std::chrono::steady_clock::now() - 1s;
  receive(body(n, true, 9, note("Later")));
  EXPECT_EQ(shown(6).size(), 6u);

  // The hold shows nothing, but the status flows.
  ASSERT_EQ(call("whatsapp_web_set_shabbat_hold", {{"hold", true}}).value, true);
  lock_state()->notice_window_start = std::chrono::steady_clock::now() - 1s;
  receive(body(n, true, 10, note("Held")));
  EXPECT_EQ(statuses().back().payload["unread"], 10);
  ASSERT_EQ(call("whatsapp_web_set_shabbat_hold", {{"hold", false}}).value, true);

  // With previews on, the preview is the body, an empty one too.
  ASSERT_TRUE(call("whatsapp_web_set_previews", {{"enabled", true}}).ok);
  receive(body(n, true, 11, note("Bo", "")));
  receive(body(n, true, 12, note("Cy", "see <b>you</b> & soon")));
  const auto notes = shown(8);
  ASSERT_EQ(notes.size(), 8u);
  EXPECT_NE(std::find(notes.begin(), notes.end(), Note{"Bo", ""}), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), Note{"Cy", "see <b>you</b> & soon"}), notes.end());
  for (const auto& shown_note : notes) EXPECT_NE(shown_note.first, "Held");
}

TEST_F(IntakeTest, NoDiagnosticAndNoMessageTextReachesTheLog) {
  fs::create_directories(data / "whatsapp-web-native.tmp");  // the linked marker cannot be saved
  receive(body(n, true, 3, note("Zoe Secretname")));
  receive(body(n, true, 4, note("Zoe Secretname")));
  EXPECT_EQ(statuses().back().payload["unread"], 4);
  const auto kept = diagnostics();
  EXPECT_NE(std::find(kept.begin(), kept.end(), std::string(kMarkerNotSaved)), kept.end());
  EXPECT_EQ(shown(1).size(), 1u);

  for (const auto& entry : fs::recursive_directory_iterator(env.home())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testsupport::slurp(entry.path());
    EXPECT_EQ(text.find("Secretname"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(kMarkerNotSaved), std::string::npos) << entry.path();
  }
}

TEST(MetadataParser, ReadsTheBridgesMessages) {
  const std::string nonce(32, 'a');
  auto full = parse_metadata(body(nonce, true, 9999, {{"sender", std::string(100, 's')}, {"preview", std::string(160, 'p')}}));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->unread, 9999u);
  ASSERT_TRUE(full->notification);
  EXPECT_EQ(full->notification->preview, std::string(160, 'p'));
  // Characters, not bytes.
  std::string sender;
  for (int i = 0; i < 100; ++i) sender += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(parse_metadata(body(nonce, true, 0, {{"sender", sender}, {"preview", nullptr}})));
  EXPECT_TRUE(parse_metadata(R"({"nonce":"x","linked":false,"unread":0,"notification":null})"));
  EXPECT_FALSE(parse_metadata(body(nonce, true, 0, {{"sender", "a"}, {"preview", std::string(161, 'p')}})));
  EXPECT_FALSE(parse_metadata(R"({"nonce":"x","linked":false,"unread":0,"notification":{"sender":"a","sender":"b"}})"));
  EXPECT_FALSE(parse_metadata(R"({"nonce":"x","linked":false,"unread":1e3})"));
  EXPECT_FALSE(parse_metadata(R"({"nonce":"\ud800","linked":false,"unread":1})"));
}

}  // namespace
}  // namespace whatsapp_web
