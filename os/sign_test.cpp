/*
 * Runs the signing commands against an in-memory keychain and a manual clock. Tests either start
 * from an empty keychain and let the commands create the key, or place a document built from a
 * published seed so that the public key is known beforehand. Signatures are checked by the openssl
 * program, independently of the library that made them. Counts of keychain operations show what
 * the returned values cannot: that nothing was added, replaced or even read.
 */
#include "os/sign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/base64.h"
#include "core/process.h"
#include "platform/testing/memory_keychain.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "vault/vault.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Op;

const std::string kRelay(vault::kRelayService);
// RFC 8032, section 7.1, test 1.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The 16 fixed bytes before the seed, as 32 hexadecimal digits.
constexpr const char* kHead = "3051020101300506032b657004220420";

// With the defaults this is a valid item; a test swaps in another head or middle to damage just
// that part.
std::string document_hex(const std::string& seed, const std::string& public_key, const std::string& head = kHead,
                         const std::string& middle = "812100") {
  return head + seed + middle + public_key;
}

class SignTest : public testsupport::IsolatedTest {
 protected:
  // The commands take no keychain argument and reach it through the vault functions, so the
  // in-memory one is installed there.
  void SetUp() override { vault::set_keychain(keychain); }
  void TearDown() override { vault::set_keychain(nullptr); }

  // Asks the keychain object directly, so the raw text is seen without the decoding under test.
  std::optional<std::string> stored() {
    auto item = keychain->find(kRelay, kSignKeyAccount);
    return item ? std::optional<std::string>(*item) : std::nullopt;
  }

  // What openssl says of the signature over `text` with the hexadecimal public key.
  bool openssl_verifies(const std::string& public_hex, const std::string& text, const std::string& sig_hex) {
    // All calls within a test share these file names, each overwriting the files of the one
    // before.
    const fs::path dir = env.root();
    // The public key as SubjectPublicKeyInfo: the Ed25519 prefix and the 32 bytes.
    auto spki = core::base64_encode(*decode_hex("302a300506032b6570032100" + public_hex));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. 12 prefix and 32 key bytes make 60 base64 characters, which fit on one PEM
    // line.
    std::ofstream(dir / "pub.pem") << "-----BEGIN PUBLIC KEY-----\n" << spki << "\n-----END PUBLIC KEY-----\n";
    testsupport::spill(dir / "msg", text);
    testsupport::spill(dir / "sig", *decode_hex(sig_hex));
    // Ed25519 signs the message itself and not a digest of it, hence -rawin.
    auto run = core::run_process({.program = "/usr/bin/openssl",
                                  .args = {"pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(),
                                           "-rawin", "-in", (dir / "msg").string(), "-sigfile", (dir / "sig").string()}});
    // A program that could not be started also counts as false, so a false result means something
    // only beside a true one.
    return run && run->success();
  }

  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  core::ManualClock clock{core::TimePoint(std::chrono::seconds(1'767'000'000))};
};

TEST_F(SignTest, FirstUseStoresTheKeyAndLaterCallsUseIt) {
  auto first = qv_sign_pub();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
  const auto item = stored();
  ASSERT_TRUE(item);
  // Two digits for each of the 83 document bytes.
  EXPECT_TRUE(std::regex_match(*item, std::regex("[0-9a-f]{166}"))) << *item;
  EXPECT_EQ(item->substr(0, 32), kHead);
  // 32 digits of head and 64 of seed come before the middle part at 96; its 6 digits put the
  // public key at 102.
  EXPECT_EQ(item->substr(96, 6), "812100");
  EXPECT_EQ(item->substr(102), *first);

  EXPECT_EQ(qv_sign_pub(), *first);
  EXPECT_EQ(keychain->item_count(), 1u);
  // One add after two calls: the second one read the key and did not store it again.
  EXPECT_EQ(keychain->calls(Op::add), 1);
}

TEST_F(SignTest, AStoredKeyIsReadInEitherCase) {
  std::string upper = document_hex(kSeed1, kPublic1);
  // The inner cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  keychain->put("login", kRelay, kSignKeyAccount, upper);
  EXPECT_EQ(qv_sign_pub(), kPublic1);
  EXPECT_EQ(stored(), upper) << "a readable key is never rewritten";
}

TEST_F(SignTest, SignaturesVerifyOverTheTextRebuiltFromResultAndArguments) {
  keychain->put("login", kRelay, kSignKeyAccount, document_hex(kSeed1, kPublic1));
  // The id and the notes contain the separator themselves, which pins down that fields are joined
  // unescaped.
  auto queue = qv_sign_queue("job|1", "item 7", "approve", "looks good", "Title", "open", "a|b", clock);
  ASSERT_TRUE(queue) << queue.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : queue->items()) keys.push_back(key);
  // The order of the keys is part of what is tested, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "note_hash", "item_hash", "sig", "ts"}));
  EXPECT_EQ((*queue)["id"], "job|1");
  EXPECT_EQ((*queue)["ts"], 1'767'000'000);
  EXPECT_EQ((*queue)["note_hash"], sha256_hex("looks good"));
  EXPECT_EQ((*queue)["item_hash"], sha256_hex("Title|open|a|b"));
  const std::string text = "qv-queue-v1|job|1|item 7|approve|" + (*queue)["note_hash"].get<std::string>() + "|" +
                           (*queue)["item_hash"].get<std::string>() + "|" + std::to_string((*queue)["ts"].get<long>());
  EXPECT_TRUE(openssl_verifies(kPublic1, text, (*queue)["sig"]));
  EXPECT_FALSE(openssl_verifies(kPublic1, text + "0", (*queue)["sig"])) << "the check can fail";

  auto empty = qv_sign_queue("", "", "comment", "", "", "", "", clock);
  ASSERT_TRUE(empty) << empty.error();
  // The well-known SHA-256 of no bytes: an empty note is hashed like any other.
  EXPECT_EQ((*empty)["note_hash"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ((*empty)["item_hash"], sha256_hex("||"));

  auto approval = qv_sign_approval("job-9", "Ship it", clock);
  ASSERT_TRUE(approval) << approval.error();
  // Comparing the whole dump fixes the key order and shows that ts is a number, not a string.
  EXPECT_EQ(approval->dump(), R"({"summary_hash":")" + sha256_hex("Ship it") + R"(","sig":")" +
                                  (*approval)["sig"].get<std::string>() + R"(","ts":1767000000})");
  EXPECT_TRUE(openssl_verifies(kPublic1, "qv-approve-v1|job-9|" + sha256_hex("Ship it") + "|1767000000", (*approval)["sig"]));
}

TEST_F(SignTest, ADamagedItemIsReportedAndNeverReplaced) {
  const std::string pk = kPublic1;
  std::string wrong_pk = pk;
  // Swaps one digit for another, so the item still decodes and parses and fails only at the
  // comparison with the seed.
  wrong_pk[0] = wrong_pk[0] == '0' ? '1' : '0';
  struct Case {
    std::string item;
    std::string error;
  };
  // Each item is meant to pass the checks ahead of the one it names. The version 1 head says 0x2e
  // = 46 bytes, 16 + 32 less the outer header, so it is sound up to its missing public key.
  // Cutting to 164 digits leaves 80 bytes where 81 are announced, and "812000" announces 32 where
  // 33 are needed.
  const std::vector<Case> cases = {
      {"abc", kBadKey},
      {"g0" + document_hex(kSeed1, kPublic1).substr(2), kInvalidDigit},
      {"\xc3\xa9" + document_hex(kSeed1, kPublic1).substr(2), kInvalidDigit},  // non-ASCII, an even length
      {"302e020100300506032b657004220420" + std::string(kSeed1), kKeyVersion1},
      {document_hex(kSeed1, kPublic1, "3051020101300506032b656e04220420"), kKeyNotEd25519},  // X25519
      {document_hex(kSeed1, wrong_pk), kKeyMismatch},
      {document_hex(kSeed1, kPublic1).substr(0, 164), kKeyMalformed},
      {document_hex(kSeed1, kPublic1) + "00", kKeyMalformed},
      {document_hex(kSeed1, kPublic1, kHead, "812000"), kKeyMalformed},
      {"", kKeyMalformed},
  };
  for (const auto& c : cases) {
    keychain->put("login", kRelay, kSignKeyAccount, c.item);
    auto pub = qv_sign_pub();
    EXPECT_EQ(pub ? "signed" : pub.error(), c.error) << c.item;
    // The signing path must refuse the item with the same text as the public key command.
    auto queue = qv_sign_queue("1", "2", "approve", "", "", "", "", clock);
    EXPECT_EQ(queue ? "signed" : queue.error(), c.error) << c.item;
    EXPECT_EQ(stored(), c.item);
    ASSERT_TRUE(keychain->remove(kRelay, kSignKeyAccount));
  }
  // The items were placed directly on the keychain object, so any add or replace counted here
  // would come from the commands.
  EXPECT_EQ(keychain->calls(Op::add), 0);
  EXPECT_EQ(keychain->calls(Op::replace), 0);
}

TEST_F(SignTest, FailuresChangeNothing) {
  keychain->fail(Op::find, platform::KeychainStatus::interaction_not_allowed);
  auto locked = qv_sign_pub();
  EXPECT_EQ(locked ? "signed" : locked.error(), std::string(platform::describe(platform::KeychainStatus::interaction_not_allowed)));
  keychain->fail(Op::find, platform::KeychainStatus::ok);
  // A keychain that cannot be read is not taken for an empty one.
  EXPECT_EQ(keychain->calls(Op::add), 0);

  keychain->fail(Op::add, platform::KeychainStatus::auth_failed);
  auto refused = qv_sign_pub();
  EXPECT_EQ(refused ? "signed" : refused.error(), std::string(platform::describe(platform::KeychainStatus::auth_failed)));
  // A key was generated by this point, but with the store refused it is neither kept nor returned.
  EXPECT_EQ(keychain->item_count(), 0u);
  keychain->fail(Op::add, platform::KeychainStatus::ok);

  // The count so far is the baseline for showing that a bad action is refused before any keychain
  // read.
  const int finds = keychain->calls(Op::find);
  auto bad = qv_sign_queue("1", "2", "Approve", "", "", "", "", clock);
  EXPECT_EQ(bad ? "signed" : bad.error(), kBadAction);
  EXPECT_EQ(keychain->calls(Op::find), finds) << "the keychain was asked";

  // Adding works again by now, so it is the time, five seconds before 1970, that makes the call
  // fail.
  clock.set(core::TimePoint(std::chrono::seconds(-5)));
  auto early = qv_sign_approval("job", "s", clock);
  EXPECT_FALSE(early);
}

TEST_F(SignTest, ConcurrentFirstCallsMakeOneKey) {
  // Every read waits until released: without the first-use lock all eight would find no item.
  keychain->hang(Op::find);
  // Sized before the threads start, as each holds a reference to its own element.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& key : keys)
    threads.emplace_back([&key] {
      auto pub = qv_sign_pub();
      key = pub ? *pub : pub.error();
    });
  // Under the lock only one thread can be inside the read, so this is expected to run out its 300
  // ms. The result is not checked; the wait gives all eight time to arrive if the lock were gone.
  testsupport::wait_until([&] { return keychain->calls(Op::find) == 8; }, 300ms);
  keychain->release();
  for (auto& t : threads) t.join();
  // Eight equal error texts would pass this too; the counts below show that a key was really
  // stored.
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(keychain->item_count(), 1u);
  EXPECT_EQ(keychain->calls(Op::add), 1);
}

}  // namespace
}  // namespace os
