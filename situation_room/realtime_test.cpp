/*
 * Exercises the paid voice offer from its input checks to the HTTPS exchange, with a local server
 * and an in-memory keychain standing in for the real ones. The first tests call the pure
 * functions: offer validation, the session description and the multipart body. The fixture tests
 * then store a key, set the status and answer the server will give, send an offer and compare the
 * result with what the server recorded. Several also assert that no request went out, because a
 * refusal has to come before the network is touched.
 */
#include "situation_room/realtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/testing/memory_keychain.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "vault/vault.h"

namespace {

using namespace std::chrono_literals;
using namespace situation_room;
using Op = platform::MemoryKeychain::Op;
namespace fs = std::filesystem;

const std::string kOffer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n";
const std::string kAnswer = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendonly\r\n";
const std::string kKey = "sk-test-4f1c9a7e2b";

// Gives exactly n bytes that begin like an SDP with an audio line and end in filler. The opening
// is 12 bytes long, so a smaller n would cut into it and the text would fail for another reason
// than its size.
std::string sdp_of_size(std::size_t n) {
  std::string text = "v=0\nm=audio\n";
  text.resize(n, 'x');
  return text;
}

TEST(RealtimeOffer, Checks) {
  struct Case {
    std::string sdp, model;
    bool paid;
    const char* error;  // nullptr: accepted
  };
  // The size limit is inclusive: kMaxSdpBytes passes and one byte more fails. The filler text has
  // no direction line and is still accepted, so the check refuses other directions rather than
  // requiring recvonly. Directions are matched as whole trimmed lines, which is why "  a=sendonly"
  // fails and "a=sendrecvx" passes, while "m=video" is refused even inside another attribute.
  // Model names must match exactly, in case and in spacing.
  const std::vector<Case> cases = {
      {kOffer, "mini", true, nullptr},
      {kOffer, "flagship", true, nullptr},
      {kOffer, "nano", false, kPaidSeatUnconfirmed},
      {kOffer, "Mini", true, kUnknownRealtimeModel},
      {kOffer, "flagship ", true, kUnknownRealtimeModel},
      {sdp_of_size(kMaxSdpBytes), "mini", true, nullptr},
      {sdp_of_size(kMaxSdpBytes + 1), "mini", true, kInvalidOffer},
      {"v=0", "mini", true, kInvalidOffer},
      {" " + kOffer, "mini", true, kInvalidOffer},
      {"\n" + kOffer, "mini", true, kInvalidOffer},
      {"v=0\r\nm=video 9\r\n", "mini", true, kInvalidOffer},
      {kOffer + "a=sendrecv\r\n", "mini", true, kOfferNotReceiveOnly},
      {kOffer + "  a=sendonly", "mini", true, kOfferNotReceiveOnly},
      {kOffer + "a=sendrecvx\r\n", "mini", true, nullptr},
      {kOffer + "a=x-note:m=video\r\n", "mini", true, kOfferNotReceiveOnly},
  };
  for (const auto& c : cases) {
    auto checked = validate_offer(c.sdp, c.model, c.paid);
    // The message shows only the first 40 characters, since some offers are as long as the size
    // limit.
    if (c.error)
      EXPECT_EQ(checked.error(), c.error) << c.sdp.substr(0, 40) << " " << c.model;
    else
      EXPECT_TRUE(checked) << c.sdp.substr(0, 40) << " " << c.model;
  }
}

TEST(RealtimeOffer, SessionDescription) {
  // Compares the whole text, so a changed word, a new member or a different member order fails
  // here. The empty tool list, "none" as tool choice and the null turn detection are part of what
  // is pinned.
  EXPECT_EQ(core::dump_compact(realtime_session("mini").value()),
            R"({"type":"realtime","model":"gpt-realtime-2.1-mini","instructions":"You are a separate paid API voice )"
            R"(participant in the Vuzevezor Aruz, not the user's existing dot. Answer only the provided labeled room )"
            R"(transcript when cued. No tools, actions, external communications, private memories, or requests for )"
            R"(credentials. Be concise and respect the chair.","output_modalities":["audio"],"tools":[],)"
            R"("tool_choice":"none","audio":{"input":{"turn_detection":null},"output":{"voice":"marin"}}})");
  EXPECT_EQ(realtime_session("flagship").value()["model"], "gpt-realtime-2.1");
  EXPECT_EQ(realtime_session("max").error(), kUnknownRealtimeModel);
}

TEST(RealtimeOffer, BodyLines) {
  // The SDP keeps its own final line break and the delimiter adds another, hence the doubled one
  // before the second "--B". A multipart parser removes only the delimiter's, so the offer arrives
  // byte for byte. The last boundary carries two extra dashes to close the body.
  EXPECT_EQ(realtime_body("B", "v=0\r\nm=audio\r\n", "{}"),
            "--B\r\n"
            "Content-Disposition: form-data; name=\"sdp\"\r\n"
            "Content-Type: application/sdp\r\n"
            "\r\n"
            "v=0\r\nm=audio\r\n\r\n"
            "--B\r\n"
            "Content-Disposition: form-data; name=\"session\"\r\n"
            "Content-Type: application/json\r\n"
            "\r\n"
            "{}\r\n"
            "--B--\r\n");
}

// Runs realtime_offer against a TLS server on this machine. A test changes status, answer or the
// stored key, then calls offer(); parts and server.requests() show what arrived.
class RealtimeService : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    vault::set_keychain(keychain);
    // The handler captures the fixture and reads status and answer when a request comes in, so a
    // test can change them between two offers without registering it again.
    server.raw().Post(std::string(kRealtimeCallsPath), [this](const httplib::Request& req, httplib::Response& res) {
      parts.push_back(req.files);  // the server splits multipart bodies into their parts
      res.status = status;
      res.set_content(answer, "application/sdp");
    });
    server.raw().Post("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("v=0\r\nm=audio\r\n", "application/sdp");
    });
  }
  void TearDown() override {
    // Ends a hang that a test may have left in place before the keychain double is taken away.
    keychain->release();
    vault::set_keychain(nullptr);
  }

  // Returns a new value each time, so a test can alter one field, such as key_wait or ca_file,
  // without affecting later offers. The test CA has to be named here, or the client would refuse
  // the server's certificate.
  RealtimeSettings settings() const {
    return {.api_host = "https://localhost:" + std::to_string(server.port()),
            .ca_file = ca.ca_cert_path().string(),
            .timeout = 10s,
            .key_wait = 10s};
  }
  // Stores under the service and account names that the offer looks up; Presence shows that an
  // item differing in either one does not count.
  void store_key(const std::string& value) {
    keychain->put("login", std::string(vault::kVaultService), std::string(kRealtimeKey), value);
  }
  // Fixes the model and the paid confirmation to accepted values, so a failure comes from the SDP,
  // the key or the server.
  core::Result<core::OrderedJson> offer(const std::string& sdp = kOffer) {
    return realtime_offer(sdp, "mini", true, settings());
  }

  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  testsupport::TestCa ca{env.root() / "ca"};
  // Gains one entry for each request to the calls path, in the order they arrive.
  std::vector<httplib::MultipartFormDataMap> parts;
  int status = 201;
  std::string answer = kAnswer;
  testsupport::HttpServer server{ca};  // last: its handlers use the members above until it stops
};

TEST_F(RealtimeService, SendsTheOfferAndSessionAsMultipart) {
  // The stored value has spaces before it and a newline after it, yet the Authorization header
  // below must carry the bare key.
  store_key("  " + kKey + "\n");
  auto result = offer();
  ASSERT_TRUE(result) << result.error();
  // Comparing the full text also proves that the result has no member besides the SDP.
  EXPECT_EQ(core::dump_compact(*result), core::dump_compact(core::OrderedJson{{"sdp", kAnswer}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/v1/realtime/calls");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(r.header("Accept"), "application/sdp");
  const std::string type = r.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=tolvek-room-";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // Behind the fixed prefix come 32 lowercase hex digits, which amount to 16 bytes.
  const std::string hex = type.substr(prefix.size());
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string boundary = "tolvek-room-" + hex;
  const std::string session = core::dump_compact(realtime_session("mini").value());
  // The server keeps only the split parts, so the body is rebuilt with the boundary from the
  // header and its size compared with Content-Length. A missing or extra line break in the framing
  // would show up there.
  const std::string body = realtime_body(boundary, kOffer, session);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].size(), 2u);
  EXPECT_EQ(parts[0].find("sdp")->second.content, kOffer);
  EXPECT_EQ(parts[0].find("sdp")->second.content_type, "application/sdp");
  EXPECT_EQ(parts[0].find("session")->second.content, session);
  EXPECT_EQ(parts[0].find("session")->second.content_type, "application/json");

  // A fresh boundary for every offer.
  ASSERT_TRUE(offer());
  EXPECT_NE(server.requests().at(1).header("Content-Type"), type);
}

TEST_F(RealtimeService, ServiceAnswers) {
  store_key(kKey);
  struct Case {
    int status;
    std::string answer;
    const char* error;
  };
  // The status is judged before the body: 401 fails even with a good answer, while 200 is as
  // welcome as 201. The 307 is reported as an invalid answer, not as a failed connection. The byte
  // 0xFF never occurs in UTF-8, so that answer is unreadable, and the HTML row shows that
  // containing "m=audio" is not enough. The 429 body repeats the key, but the caller gets only the
  // fixed message.
  const std::vector<Case> cases = {
      {401, kAnswer, kRealtimeConnectionFailed},
      {429, "{\"error\":\"slow down, " + kKey + "\"}", kRealtimeConnectionFailed},
      {200, sdp_of_size(kMaxSdpBytes + 1), kInvalidAnswer},
      {200, "v=0\r\nm=audio \xFF\r\n", kUnreadableAnswer},
      {200, "<html>m=audio</html>", kInvalidAnswer},
      {307, "", kInvalidAnswer},  // not followed
      {200, sdp_of_size(kMaxSdpBytes), nullptr},
  };
  for (const auto& c : cases) {
    status = c.status;
    answer = c.answer;
    auto result = offer();
    if (c.error)
      EXPECT_EQ(result.error(), c.error) << c.status;
    else
      EXPECT_EQ(result.value()["sdp"], c.answer);
  }
}

TEST_F(RealtimeService, NoRequestWithoutAUsableKeyOrOffer) {
  // Nothing is stored yet. The next step stores only blanks, which must give the same error,
  // because trimming leaves an empty key.
  EXPECT_EQ(offer().error(), kMissingRealtimeKey);
  store_key(" \t ");
  EXPECT_EQ(offer().error(), kMissingRealtimeKey);
  store_key(kKey);
  EXPECT_EQ(realtime_offer(kOffer, "mini", false, settings()).error(), kPaidSeatUnconfirmed);
  EXPECT_EQ(offer(kOffer + "a=sendrecv\r\n").error(), kOfferNotReceiveOnly);
  // Four offers but two lookups: the unpaid one and the sendrecv one are refused before the
  // keychain is asked.
  EXPECT_EQ(keychain->calls(Op::find), 2);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RealtimeService, KeychainAndNetworkFailures) {
  keychain->fail(Op::find, platform::KeychainStatus::auth_failed);
  EXPECT_EQ(offer().error(), vault::open_failure_message());
  // Setting the status back to ok ends the failure, so the next step meets only the hang.
  keychain->fail(Op::find, platform::KeychainStatus::ok);

  keychain->hang(Op::find);
  auto s = settings();
  // With the usual 10 s the hanging lookup would hold up the test; 20 ms is enough to see the wait
  // given up.
  s.key_wait = 20ms;
  EXPECT_EQ(realtime_offer(kOffer, "mini", true, s).error(), vault::keychain_wait_message());
  keychain->release();

  // Must fail before anything is sent, as the empty request list below confirms.
  store_key("sk-a\r\nX-Injected: 1");  // never split into headers
  EXPECT_EQ(offer().error(), kRealtimeConnectionFailed);
  EXPECT_TRUE(server.requests().empty());

  store_key(kKey);
  s = settings();
  s.api_host = "https://127.0.0.1:1";  // nobody listens
  EXPECT_EQ(realtime_offer(kOffer, "mini", true, s).error(), kRealtimeConnectionFailed);
  s = settings();
  // Only the CA file differs from a working setup, so this failure comes from certificate
  // checking.
  s.ca_file.reset();  // the system's CAs do not know the double
  EXPECT_EQ(realtime_offer(kOffer, "mini", true, s).error(), kRealtimeConnectionFailed);
}

TEST_F(RealtimeService, TheKeyIsNeverShown) {
  store_key(kKey);
  // Everything written to stderr until GetCapturedStderr is held back and examined along with the
  // results.
  testing::internal::CaptureStderr();
  std::vector<std::string> texts;
  for (int code : {201, 401, 500}) {
    status = code;
    // The failing answers repeat the key, so a result that passed the server's text on would be
    // caught.
    answer = code == 201 ? kAnswer : "bad key " + kKey;
    auto result = offer();
    texts.push_back(result ? core::dump_compact(*result) : result.error());
  }
  texts.push_back(testing::internal::GetCapturedStderr());
  for (const auto& text : texts) EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  // Covers every regular file under the test's root, whatever wrote it, so a key saved to a log or
  // temporary file is found too.
  for (const auto& entry : fs::recursive_directory_iterator(env.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testsupport::slurp(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

TEST_F(RealtimeService, Presence) {
  const std::string none = R"({"keyPresent":false,"supported":true})";
  EXPECT_EQ(core::dump_compact(realtime_presence().value()), none);
  // The first item has the right service but another account, the second the right account but
  // another service. Neither may count as the key.
  keychain->put("login", std::string(vault::kVaultService), "ai.chatgpt.apiKeys", "x");
  keychain->put("login", std::string(vault::kRelayService), std::string(kRealtimeKey), "x");
  EXPECT_EQ(core::dump_compact(realtime_presence().value()), none);
  store_key(kKey);
  EXPECT_EQ(core::dump_compact(realtime_presence().value()), R"({"keyPresent":true,"supported":true})");
  // Making list fail is enough to break presence, so the answer comes from listing items.
  keychain->fail(Op::list, platform::KeychainStatus::interaction_not_allowed);
  EXPECT_EQ(realtime_presence().error(), vault::kListFailure);
}

}  // namespace
