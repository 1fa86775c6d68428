/*
 * Checks the vault commands and the functions beneath them against an in-memory keychain that can
 * be told to fail, hang or answer late. The fixture installs a new one before each test and puts
 * the default back afterwards. Tests seed items directly with put when a command would refuse to
 * create or read them, and use the per-operation call counters to prove that a refusal or a
 * remembered answer never reached the keychain. Timing tests pair a short limit for reads meant to
 * time out with a generous one for reads meant to finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing/memory_keychain.h"
#include "vault/commands.h"
#include "vault/vault.h"

namespace {

using namespace std::chrono_literals;
using core::Json;
using Op = platform::MemoryKeychain::Op;
using platform::KeychainStatus;

const std::string kVault(vault::kVaultService);
const std::string kRelay(vault::kRelayService);
// Spelled out in full, so that the filled-in limit and product names are checked and not merely
// the template.
const std::string kWait =
    "Keychain did not answer within 10 seconds. macOS may be asking to allow TolvekOS to use this "
    "Keychain item; choose Always Allow, then try again. You can also re-save the key in TolvekOS.";
const std::string kOpen = "Keychain could not open this item. Re-save the key in TolvekOS, then try again.";
constexpr auto kShort = 50ms;
// Reads that must finish get a generous limit, so a loaded machine cannot turn them into waits.
constexpr auto kPatient = 10s;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override { vault::set_keychain(keychain); }
  // release comes first so that a reader still hanging in find can finish; such a reader holds its
  // own pointer to the keychain, so resetting the slot would not wake it.
  void TearDown() override {
    keychain->release();
    vault::set_keychain(nullptr);
  }
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
};

TEST_F(VaultTest, AdmissionRefusesBeforeTouchingTheKeychain) {
  struct Case {
    std::string service, key, error;
  };
  // Service names must match exactly: one more letter, an empty name or other capitals are all
  // unknown. The signing key is matched loosely: case is ignored and surrounding blanks are
  // dropped, including the ideographic space U+3000.
  const std::vector<Case> refused = {
      {"com.velmarix.tolvekos.vaults", "ai.chatgpt.apiKey", vault::kUnknownService},
      {"", "ai.chatgpt.apiKey", vault::kUnknownService},
      {"COM.velmarix.tolvekos.vault", "x", vault::kUnknownService},
      {kRelay, "sign_key", vault::kSigningKeyRefused},
      {kRelay, "SIGN_KEY", vault::kSigningKeyRefused},
      {kRelay, " \t Sign_Key\u3000", vault::kSigningKeyRefused},
  };
  for (const auto& c : refused) {
    // Names the failing row in the output, since all rows share the same three expectations.
    SCOPED_TRACE(c.service + " / " + c.key);
    EXPECT_EQ(vault::vault_get(c.service, c.key, kPatient).error(), c.error);
    EXPECT_EQ(vault::vault_set(c.service, c.key, "v").error(), c.error);
    EXPECT_EQ(vault::vault_delete(c.service, c.key).error(), c.error);
  }
  EXPECT_EQ(vault::vault_list_keys("com.velmarix.tolvekos").error(), vault::kUnknownService);
  // Counters still at zero show that the refusals above came before any keychain call.
  for (auto op : {Op::find, Op::add, Op::replace, Op::remove, Op::list}) EXPECT_EQ(keychain->calls(op), 0);

  // sign_key is refused only on the relay service, and its name is still listed there.
  keychain->put("login", kRelay, "sign_key", "secret");
  keychain->put("login", kRelay, "token", "relay-token");
  EXPECT_EQ(vault::vault_get(kRelay, "token", kPatient).value(), Json("relay-token"));
  EXPECT_EQ(vault::vault_list_keys(kRelay).value(), (std::vector<std::string>{"sign_key", "token"}));
  EXPECT_TRUE(vault::vault_set(kVault, "sign_key", "v").value());
}

TEST_F(VaultTest, MailAndOAuthSecretsAreNativeOnlyByTheirNormalForm) {
  // Covers both the imap password suffix and the oauth access and refresh token suffixes, with
  // mixed case, surrounding blanks and several spellings of the token names.
  const std::vector<std::string> refused = {
      "imap.a@b.example.password", "  IMAP.A@B.example.PassWord\n", "imap.password", "oauth.microsoft.access",
      "oauth.google.account.abc.refresh_token", "OAUTH.x.AccessToken", "oauth.x.refreshtoken",
      "oauth.x.access_token", "oauth.x.refresh",
  };
  for (const auto& key : refused) {
    // The item really exists, so an answer of null for a missing item cannot be mistaken for the
    // refusal.
    keychain->put("login", kVault, key, "pw");
    for (const auto& service : {kVault, kRelay})
      EXPECT_EQ(vault::vault_get(service, key, kPatient).error(), vault::kNativeOnly) << key;
  }
  EXPECT_EQ(keychain->calls(Op::find), 0);

  // Near misses that must stay readable. Each one breaks a single part of the pattern: passwords
  // has one letter too many, accessible only starts like access, xoauth has the wrong beginning,
  // and the blank inside "imap .password" is not trimmed.
  const std::vector<std::string> readable = {
      "imap.accounts", "imap.a@b.example.host", "imap.a@b.example.passwords", "oauth.google.clientId",
      "oauth.accounts", "oauth.", "oauth.x.access.expires_at", "oauth.x.accessible", "xoauth.x.access",
      "imap .password",
  };
  for (const auto& key : readable) {
    keychain->put("login", kVault, key, "text of " + key);
    EXPECT_EQ(vault::vault_get(kVault, key, kPatient).value(), Json("text of " + key)) << key;
  }
}

TEST_F(VaultTest, ItemsRoundTripAndAbsentItemsAreNotErrors) {
  EXPECT_EQ(vault::vault_get(kVault, "ai.chatgpt.apiKey", kPatient).value(), Json(nullptr));
  EXPECT_TRUE(vault::vault_delete(kVault, "ai.chatgpt.apiKey").value());
  EXPECT_EQ(vault::vault_list_keys(kVault).value(), std::vector<std::string>{});

  EXPECT_TRUE(vault::vault_set(kVault, "ai.chatgpt.apiKey", "sk-1").value());
  // The second write replaces the first, which is why two items are counted below after three
  // writes.
  EXPECT_TRUE(vault::vault_set(kVault, "ai.chatgpt.apiKey", "sk-2").value());
  // An empty value is a stored item: it reads back as an empty string, whereas a missing item
  // reads back as null.
  EXPECT_TRUE(vault::vault_set(kVault, "empty", "").value());
  EXPECT_EQ(keychain->item_count(), 2u);
  EXPECT_EQ(vault::vault_get(kVault, "ai.chatgpt.apiKey", kPatient).value(), Json("sk-2"));
  EXPECT_EQ(vault::vault_get(kVault, "empty", kPatient).value(), Json(""));
  // The rules look at the normal form; the lookup uses the key as passed.
  EXPECT_EQ(vault::vault_get(kVault, " ai.chatgpt.apiKey", kPatient).value(), Json(nullptr));
  EXPECT_EQ(vault::vault_list_keys(kVault).value(), (std::vector<std::string>{"ai.chatgpt.apiKey", "empty"}));

  EXPECT_TRUE(vault::vault_delete(kVault, "ai.chatgpt.apiKey").value());
  EXPECT_EQ(vault::vault_get(kVault, "ai.chatgpt.apiKey", kPatient).value(), Json(nullptr));
}

TEST_F(VaultTest, KeychainFailuresGiveTheirTexts) {
  // C0 AF is an overlong encoding, which UTF-8 forbids. The same item gives the open-failure text
  // through the command and the status other through vault::get.
  keychain->put("login", kVault, "bad", std::string("\xC0\xAF", 2));
  EXPECT_EQ(vault::vault_get(kVault, "bad", kPatient).error(), kOpen);
  EXPECT_EQ(vault::get(kVault, "bad").error(), KeychainStatus::other);
  EXPECT_EQ(vault::vault_get(kVault, "", kPatient).error(), kOpen);

  // A failure set with fail stays in force until it is set to ok, so the failures of the different
  // operations add up through this test.
  keychain->fail(Op::find, KeychainStatus::auth_failed);
  EXPECT_EQ(vault::vault_get(kVault, "x", kPatient).error(), kOpen);
  keychain->fail(Op::list, KeychainStatus::not_available);
  EXPECT_EQ(vault::vault_list_keys(kVault).error(), vault::kListFailure);
  // Add is left working, so the expected error shows that the write tries replace and does not
  // fall back to add after this status.
  keychain->fail(Op::replace, KeychainStatus::not_available);
  EXPECT_EQ(vault::vault_set(kVault, "x", "v").error(),
            "Unable to save the key in Keychain: the keychain is not available.");
  keychain->fail(Op::remove, KeychainStatus::interaction_not_allowed);
  EXPECT_EQ(vault::vault_delete(kVault, "x").error(),
            "Unable to delete the key from Keychain: the keychain is locked and cannot ask for access now.");
  // Only the item "bad" is there: the failed write of "x" left nothing behind.
  EXPECT_EQ(keychain->item_count(), 1u);

  // Nothing is remembered: once the keychain answers again, so do the commands.
  keychain->fail(Op::list, KeychainStatus::ok);
  EXPECT_EQ(vault::vault_list_keys(kVault).value(), std::vector<std::string>{"bad"});
}

TEST_F(VaultTest, ListingSortsByBytesDropsRepeatsAndForeignRecords) {
  // The key b sits in two keychains and must be listed once. By first byte the order is B (42
  // hex), a (61), b (62) and é (C3), so capitals come before small letters.
  keychain->put("login", kVault, "b", "1");
  keychain->put("iCloud", kVault, "b", "2");
  keychain->put("login", kVault, "\xC3\xA9", "3");
  keychain->put("login", kVault, "B", "4");
  keychain->put("login", kVault, "a", "5");
  keychain->put("login", kRelay, "token", "6");
  // These records arrive in the answer to a listing of the vault service. Those with another
  // service, no service or no account name are dropped, and the last repeats the stored a.
  keychain->add_listing_record(kVault, {kRelay, "foreign"});
  keychain->add_listing_record(kVault, {std::nullopt, "no-service"});
  keychain->add_listing_record(kVault, {kVault, std::nullopt});
  keychain->add_listing_record(kVault, {kVault, "a"});
  EXPECT_EQ(vault::vault_list_keys(kVault).value(), (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(vault::list_keys(kRelay).value(), std::vector<std::string>{"token"});
}

TEST_F(VaultTest, BoundedReadGivesUpAfterTheLimitAndTheNextReadStartsAfresh) {
  keychain->put("login", kVault, "ai.chatgpt.apiKey", "sk");
  keychain->hang(Op::find);
  // Each timed-out read leaves its own thread hanging in find; the second read does not wait for
  // the first one's answer.
  EXPECT_EQ(vault::read_password_bounded(kVault, "ai.chatgpt.apiKey", kShort).error(), kWait);
  EXPECT_EQ(vault::vault_get(kVault, "ai.chatgpt.apiKey", kShort).error(), kWait);
  EXPECT_EQ(vault::keychain_wait_message(), kWait);

  keychain->release();
  EXPECT_EQ(vault::read_password_bounded(kVault, "ai.chatgpt.apiKey", kPatient).value(), "sk");
  // Two reads that timed out and one that succeeded: every read asks the keychain anew.
  EXPECT_EQ(keychain->calls(Op::find), 3);

  // A slow answer that comes after the limit is dropped; the next read gets its own.
  keychain->delay(Op::find, 4 * kShort);
  EXPECT_EQ(vault::read_password_bounded(kVault, "ai.chatgpt.apiKey", kShort).error(), kWait);
  keychain->delay(Op::find, 0ms);
  // Asks for a different key, so the late "sk" of the read before would be noticed if it leaked
  // into this answer.
  EXPECT_EQ(vault::read_password_bounded(kVault, "missing", 10s).value(), std::nullopt);
}

TEST_F(VaultTest, ReaderThreadIsNamed) {
  // Its find returns the name of the thread it runs on as the item's value, so the bounded read
  // itself carries the name back to the test.
  struct NameProbe final : platform::Keychain {
    platform::KeychainResult<std::string> find(std::string_view, std::string_view) override {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::string(name);
    }
    platform::KeychainResult<void> add(std::string_view, std::string_view, std::string_view) override { return {}; }
    platform::KeychainResult<void> replace(std::string_view, std::string_view, std::string_view) override {
      return {};
    }
    platform::KeychainResult<void> remove(std::string_view, std::string_view) override { return {}; }
    platform::KeychainResult<std::vector<platform::KeychainRecord>> list(std::string_view) override {
      return {};
    }
  };
  vault::set_keychain(std::make_shared<NameProbe>());
  EXPECT_EQ(vault::read_password_bounded(kVault, "k", 10s).value(), "keychain-read");
}

TEST_F(VaultTest, ReownAcceptsOnlyBuiltInAiKeys) {
  // The middle part must be one or more small letters and the rest must match exactly. Capitals, a
  // digit, an empty name and surrounding blanks are each refused; unlike the admission rules,
  // nothing is trimmed or folded here.
  for (std::string key : {"ai.Chatgpt.apiKey", "ai.gpt4.apiKey", "ai..apiKey", "ai.chatgpt.apikey",
                          " ai.chatgpt.apiKey", "ai.chatgpt.apiKey ", "oauth.google.clientId"})
    EXPECT_EQ(vault::vault_reown(key, kPatient).error(), vault::kOnlyBuiltInKeys) << key;
  // The key's form is checked before the listing that begins a re-own.
  EXPECT_EQ(keychain->calls(Op::list), 0);
  // The name x passes although it is no known provider, so the check is on the form and not on a
  // fixed list.
  EXPECT_EQ(core::dump_compact(vault::vault_reown("ai.x.apiKey", kPatient).value()), R"({"status":"absent"})");
}

TEST_F(VaultTest, ReownStates) {
  auto reown = [](const std::string& key, std::chrono::milliseconds limit = kPatient) {
    return core::dump_compact(vault::vault_reown(key, limit).value());
  };
  // Compared as text, so the field order matters; OrderedJson keeps status before message.
  const std::string failed = core::dump_compact(core::OrderedJson{{"status", "failed"}, {"message", kOpen}});
  const std::string waiting = core::dump_compact(core::OrderedJson{{"status", "waiting"}, {"message", kWait}});

  EXPECT_EQ(reown("ai.chatgpt.apiKey"), R"({"status":"absent"})");

  // A blank value fails, and leaves no entry: the next call runs a new job.
  keychain->put("login", kVault, "ai.gemini.apiKey", " \t");
  EXPECT_EQ(reown("ai.gemini.apiKey"), failed);
  EXPECT_EQ(reown("ai.gemini.apiKey"), failed);
  // One find for each failed job. The absent key before them added none, because the listing alone
  // showed that it was missing.
  EXPECT_EQ(keychain->calls(Op::find), 2);

  // Success writes the value back unchanged; afterwards the keychain is not asked again.
  keychain->put("login", kVault, "ai.grok.apiKey", " sk-grok ");
  EXPECT_EQ(reown("ai.grok.apiKey"), R"({"status":"reowned"})");
  EXPECT_EQ(vault::get(kVault, "ai.grok.apiKey").value(), " sk-grok ");
  EXPECT_EQ(keychain->calls(Op::replace), 1);
  // With the item gone, only a remembered success can still answer reowned; the unchanged list
  // count confirms it.
  ASSERT_TRUE(vault::remove(kVault, "ai.grok.apiKey"));
  const int lists = keychain->calls(Op::list);
  EXPECT_EQ(reown("ai.grok.apiKey"), R"({"status":"reowned"})");
  EXPECT_EQ(keychain->calls(Op::list), lists);

  // A failed write is a failed job.
  keychain->put("login", kVault, "ai.claude.apiKey", "sk-claude");
  // The value can be read but not written back, and the answer is the same open-failure text as
  // for a failed read.
  keychain->fail(Op::replace, KeychainStatus::auth_failed);
  EXPECT_EQ(reown("ai.claude.apiKey"), failed);
  keychain->fail(Op::replace, KeychainStatus::ok);

  // A job that hangs answers waiting and keeps its key running until it ends.
  keychain->hang(Op::find);
  EXPECT_EQ(reown("ai.claude.apiKey", kShort), waiting);
  const int finds = keychain->calls(Op::find);
  // The second call finds the job still running and answers waiting without starting another, so
  // the find count stays the same.
  EXPECT_EQ(reown("ai.claude.apiKey", kShort), waiting);
  EXPECT_EQ(keychain->calls(Op::find), finds);
  keychain->release();
  // The released job finishes on its own thread; until then its key answers waiting.
  for (int i = 0; i < 1000 && reown("ai.claude.apiKey") != R"({"status":"reowned"})"; ++i)
    std::this_thread::sleep_for(10ms);
  // Asserted once more because the loop also ends when its 1000 tries are used up.
  EXPECT_EQ(reown("ai.claude.apiKey"), R"({"status":"reowned"})");

  // A listing failure is the command's error.
  keychain->fail(Op::list, KeychainStatus::other);
  // Uses a key not tried before, so no remembered answer can hide the failed listing.
  EXPECT_EQ(vault::vault_reown("ai.mistral.apiKey", kPatient).error(), vault::kListFailure);
}

}  // namespace
