// The vault commands through the real program, driven over its standard input and output.
// With a keyring: the test runs itself again inside a private D-Bus session where it starts
// gnome-keyring-daemon, and each step is one run of the program (calls of one run may finish
// in any order). Without one: every keychain operation finds no Secret Service.

#include <gtest/gtest.h>

#include <map>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/keyring.h"
#include "tests/support/program.h"

namespace {

using core::Json;

// Written out here instead of being taken from vault.h, so a change to either constant there shows
// up in this test as refused calls.
const std::string kVault = "com.velmarix.tolvekos.vault";
const std::string kRelay = "com.velmarix.tolvekos.relay";

class VaultProgramTest : public testsupport::IsolatedTest {
 protected:
  // One run of the program with these requests; replies by id.
  std::map<std::int64_t, Json> run(const std::vector<Json>& requests,
                                   std::vector<std::pair<std::string, std::optional<std::string>>> changes = {}) {
    // The changes apply to the started program's environment only; the test's own process keeps
    // its variables.
    testsupport::Program program(env, {.env = std::move(changes)});
    for (const auto& r : requests) program.send_line(core::dump_compact(r));
    std::map<std::int64_t, Json> replies;
    // A second pass over the requests collects the answers: all lines are sent before the first
    // wait, so the calls can overlap, and looking replies up by id makes their order irrelevant.
    // Ids must therefore be unique within one run.
    for (const auto& r : requests) {
      const auto id = r["id"].get<std::int64_t>();
      replies[id] = program.wait_reply(id);
    }
    auto exit = program.finish();
    // EXPECT is needed here because gtest's ASSERT macros return without a value, which a function
    // returning a map cannot do.
    EXPECT_EQ(exit.code, 0) << exit.err;
    return replies;
  }

  static Json call(std::int64_t id, std::string cmd, Json args) {
    return {{"id", id}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
  }
  // The expected reply is compared whole, so a missing or additional field fails the test as much
  // as a wrong value does.
  static Json ok(std::int64_t id, Json value) { return {{"id", id}, {"ok", true}, {"value", std::move(value)}}; }
  static Json error(std::int64_t id, std::string text) { return {{"id", id}, {"ok", false}, {"error", std::move(text)}}; }

  void round_trip();
};

void VaultProgramTest::round_trip() {
  // Four writes to four different items, so no result depends on which finishes first. The last
  // key has capitals and a trailing space and is still refused as the signing key, while the plain
  // relay token is accepted.
  auto r = run({call(1, "vault_set", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}, {"value", "sk-1"}}),
                call(2, "vault_set", {{"service", kVault}, {"key", "imap.a@b.example.password"}, {"value", "pw"}}),
                call(3, "vault_set", {{"service", kRelay}, {"key", "token"}, {"value", "relay-token"}}),
                call(4, "vault_set", {{"service", kRelay}, {"key", "Sign_Key "}, {"value", "x"}})});
  EXPECT_EQ(r[1], ok(1, true));
  EXPECT_EQ(r[2], ok(2, true));
  EXPECT_EQ(r[3], ok(3, true));
  EXPECT_EQ(r[4], error(4, "The device signing key is native-only and cannot be used through the vault."));

  // Overwriting needs a run of its own: in the same run as the first write, either sk-1 or sk-2
  // could be the value left behind.
  r = run({call(1, "vault_set", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}, {"value", "sk-2"}})});
  EXPECT_EQ(r[1], ok(1, true));

  // Reading and re-owning the same key may overlap here. Re-owning writes back the value it read,
  // so the get expects sk-2 whichever comes first.
  r = run({call(1, "vault_get", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}}),
           call(2, "vault_get", {{"service", kVault}, {"key", "imap.a@b.example.password"}}),
           call(3, "vault_get", {{"service", kRelay}, {"key", "token"}}),
           call(4, "vault_list_keys", {{"service", kVault}}),
           call(5, "vault_reown", {{"key", "ai.chatgpt.apiKey"}}),
           call(6, "vault_reown", {{"key", "ai.gemini.apiKey"}})});
  EXPECT_EQ(r[1], ok(1, "sk-2"));
  // The mail password could be written above and its name appears in the listing below, but its
  // value is not handed out.
  EXPECT_EQ(r[2], error(2, "Mail credentials are native-only. Use Mail to access connected accounts."));
  EXPECT_EQ(r[3], ok(3, "relay-token"));
  EXPECT_EQ(r[4], ok(4, Json::array({"ai.chatgpt.apiKey", "imap.a@b.example.password"})));
  EXPECT_EQ(r[5], ok(5, {{"status", "reowned"}}));
  EXPECT_EQ(r[6], ok(6, {{"status", "absent"}}));

  // Deleting a key that was never stored also answers true, because vault::remove turns
  // item_not_found into success.
  r = run({call(1, "vault_delete", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}}),
           call(2, "vault_delete", {{"service", kVault}, {"key", "never.stored"}})});
  EXPECT_EQ(r[1], ok(1, true));
  EXPECT_EQ(r[2], ok(2, true));

  r = run({call(1, "vault_get", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}}),
           call(2, "vault_list_keys", {{"service", kVault}})});
  // An absent item is a successful reply holding null, not an error.
  EXPECT_EQ(r[1], ok(1, nullptr));
  EXPECT_EQ(r[2], ok(2, Json::array({"imap.a@b.example.password"})));
}

TEST_F(VaultProgramTest, CommandsRoundTripThroughARealKeyring) {
  if (testsupport::in_keyring_session(env)) round_trip();
}

TEST_F(VaultProgramTest, WithoutASecretServiceEveryOperationFailsCleanly) {
  // This address leads to no session bus, so the Secret Service cannot be reached.
  const std::vector<std::pair<std::string, std::optional<std::string>>> no_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  // Calls 1 to 5 are well formed and fail at the keychain. Calls 6 to 9 must fail on their
  // arguments instead, which shows that those checks do not need a working keychain.
  auto r = run({call(1, "vault_get", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}}),
                call(2, "vault_set", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}, {"value", "sk"}}),
                call(3, "vault_delete", {{"service", kVault}, {"key", "ai.chatgpt.apiKey"}}),
                call(4, "vault_list_keys", {{"service", kVault}}),
                call(5, "vault_reown", {{"key", "ai.chatgpt.apiKey"}}),
                call(6, "vault_reown", {{"key", "ai.ChatGPT.apiKey"}}),
                call(7, "vault_list_keys", {{"service", "com.example.other"}}),
                call(8, "vault_get", {{"service", kVault}}),
                call(9, "vault_set", {{"service", kVault}, {"key", "k"}, {"value", 5}})},
               no_bus);
  // Shared by the list and re-own calls, since re-owning begins with a listing and passes on its
  // failure.
  const std::string list_failure = "Unable to list Keychain credentials. Check Keychain access and retry.";
  EXPECT_EQ(r[1], error(1, "Keychain could not open this item. Re-save the key in TolvekOS, then try again."));
  EXPECT_EQ(r[2], error(2, "Unable to save the key in Keychain: the keychain is not available."));
  EXPECT_EQ(r[3], error(3, "Unable to delete the key from Keychain: the keychain is not available."));
  EXPECT_EQ(r[4], error(4, list_failure));
  EXPECT_EQ(r[5], error(5, list_failure));
  EXPECT_EQ(r[6], error(6, "Only built-in AI keys can be refreshed here."));
  EXPECT_EQ(r[7], error(7, "The vault does not hold items of this service."));
  EXPECT_EQ(r[8], error(8, "invalid args `key` for command `vault_get`: command vault_get missing required key key"));
  EXPECT_EQ(r[9], error(9, "invalid args `value` for command `vault_set`: invalid type: integer `5`, expected a string"));
}

}  // namespace
