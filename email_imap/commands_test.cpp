// The command rows as the front end calls them.

#include <gtest/gtest.h>

#include <memory>

#include "dispatch/router.h"
#include "email_imap/accounts.h"
#include "email_imap/commands.h"
#include "platform/testing/memory_keychain.h"
#include "shell/testing/test_backend.h"
#include "vault/vault.h"

namespace email_imap {
namespace {

// Sends every row through a router with an in-memory Keychain. No mail server runs, so each call
// has to finish before it would need the network.
TEST(Commands, ReadArgumentsByKeyAndAnswer) {
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  vault::set_keychain(keychain);
  dispatch::Router router(commands());
  shelltest::TestApp app{[&router](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};

  auto refused = app.call("email_imap_register", {{"address", "a@b.example"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, kRegisterRefused);

  // The router answers this one: the text names the missing key, and connect's own checks are not
  // reached.
  auto missing = app.call("email_imap_connect", {{"address", "a@b.example"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `kind` for command `email_imap_connect`: command email_imap_connect missing required key kind");

  // Address and host pass their checks and the label is simply left out, so the null password is
  // the one thing to fail.
  auto bad = app.call("email_imap_connect",
                      {{"kind", "imap"}, {"address", "a@b.example"}, {"appPassword", nullptr}, {"imapHost", "h"}});
  EXPECT_EQ(bad.value, kEnterPassword);

  auto list = app.call("email_imap_list_accounts");
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.value, core::OrderedJson::array());
  auto sync = app.call("email_imap_sync");
  // Comparing the dumped text fixes the key order as well as the three empty lists.
  EXPECT_EQ(sync.value.dump(), R"({"accounts":[],"errors":[],"items":[]})");
  auto send = app.call("email_imap_send", {{"address", "a@b.example"}, {"to", "c@d.example"}, {"subject", "s"}, {"body", "b"}});
  EXPECT_EQ(send.value, "no IMAP app password in Keychain");
  // Disconnecting an address that was not connected still answers true.
  EXPECT_TRUE(app.call("email_imap_disconnect", {{"address", "a@b.example"}}).value.get<bool>());
  // The vault's Keychain is shared by the whole process, so it is reset for later tests.
  vault::set_keychain(nullptr);
}

}  // namespace
}  // namespace email_imap
