/*
 * Runs the import and the clean-up on real files in a temporary home, with an in-memory keychain
 * in place of the system's. Tests write hook files through the fixture, call the code, then
 * compare its JSON or fields, the stored items, and the modes and contents left on disk. The
 * remembered fingerprint is static and outlives a single test, so tests that need every file read
 * again pass force or run a clean-up first.
 */
#include "os/hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "platform/testing/memory_keychain.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "vault/vault.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Op;
using testsupport::mode_of;
using testsupport::slurp;

const std::string kRelay(vault::kRelayService);
const std::string kUrl = "https://hooks.example/agent/tolvekos-chat";
const std::string kKey = "sk_live_0123456789abcdef";

class HookTest : public testsupport::IsolatedTest {
 protected:
  // The keychain is a global setting of the vault, so it is put in place before each test and
  // taken out after it.
  void SetUp() override { vault::set_keychain(keychain); }
  void TearDown() override { vault::set_keychain(nullptr); }

  // Creates the folder if needed, so a test can call it again after a clean-up. The mode is set by
  // chmod after writing, because the umask could cut bits from a mode given at creation.
  fs::path hook(const std::string& name, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(dir);
    const fs::path path = dir / name;
    testsupport::spill(path, text);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  void all_three() {
    hook("webhook_url", kUrl);
    hook("webhook_key", kKey);
    hook("auth_format.txt", "HMAC-SHA256 signature");
  }
  std::optional<std::string> item(const std::string& account) {
    auto found = keychain->find(kRelay, account);
    return found ? std::optional<std::string>(*found) : std::nullopt;
  }
  // Storing may add a new item or replace an existing one, so both are counted.
  int writes() const { return keychain->calls(Op::add) + keychain->calls(Op::replace); }

  // Built from env, which the base class has already constructed by then.
  const fs::path dir = env.home() / ".tolvekos/hook";
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
};

TEST(HookValues, CleaningAndModes) {
  // The nested case runs from "' x '" to x: both kinds of quote go from each end, then the inner
  // spaces.
  const std::vector<std::pair<std::string, std::string>> cleaned = {
      {"\"" + kUrl + "\"\n", kUrl}, {"  '" + kUrl + "'  ", kUrl}, {"\"' x '\"", "x"}, {"\u00a0key\u2003", "key"},
      {"''", ""},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(clean_hook_value(in), out) << in;
  // Matching ignores case, and "basic auth" names neither scheme, so it falls to "both".
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"X-Hub-Signature and BEARER", "both"}, {"sha256 only", "hmac"}, {"use HMAC", "hmac"},
      {"Authorization: Bearer <key>", "Authorization: Bearer"}, {"", "both"}, {"basic auth", "both"},
  };
  for (const auto& [in, out] : modes) EXPECT_EQ(hook_auth_mode(in), out) << in;
}

TEST_F(HookTest, ImportStoresTheCleanedValuesAndTightensPermissions) {
  // Starts from three different modes: 0644 and 0666 must both end at 0600, while the last file is
  // at 0600 already.
  hook("webhook_url", "\"" + kUrl + "\"\n", 0644);
  hook("webhook_key", kKey + "\n", 0666);
  hook("auth_format.txt", "X-Hub-Signature-256, Bearer", 0600);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

  const HookImport result = qv_hook_import(false);
  EXPECT_EQ(core::dump_compact(to_json(result)),
            R"({"dir":true,"url_file":true,"key_file":true,"auth_file":true,"saved_url":true,"saved_key":true,)"
            R"("saved_auth":true,"changed":true,"problem":null})");
  EXPECT_EQ(item("webhook_url"), kUrl);
  EXPECT_EQ(item("webhook_key"), kKey);
  // The text names a signature header and a bearer token, which makes the mode "both".
  EXPECT_EQ(item("webhook_auth"), "both");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "webhook_url"), 0600u);
  EXPECT_EQ(mode_of(dir / "webhook_key"), 0600u);
  EXPECT_TRUE(fs::exists(dir / "webhook_url")) << "the import leaves the files";
}

TEST_F(HookTest, AnUnchangedFolderIsNotReadAgainUnlessForced) {
  all_three();
  ASSERT_TRUE(qv_hook_import(false).changed);
  // Counted after the first import, so the later checks see only what the repeated calls write.
  const int before = writes();
  const HookImport again = qv_hook_import(false);
  // The early answer still says which files exist, but reports nothing as saved.
  EXPECT_EQ(core::dump_compact(to_json(again)),
            R"({"dir":true,"url_file":true,"key_file":true,"auth_file":true,"saved_url":false,"saved_key":false,)"
            R"("saved_auth":false,"changed":false,"problem":null})");
  EXPECT_EQ(writes(), before);
  const HookImport forced = qv_hook_import(true);
  EXPECT_TRUE(forced.saved_url && forced.saved_key && forced.saved_auth);
  // Forcing stores all three values again although none has changed.
  EXPECT_EQ(writes(), before + 3);
}

TEST_F(HookTest, TheRulesOfEachFile) {
  // Each case has one file alone in a fresh folder, so changed tells whether that very file was
  // saved.
  struct Case {
    std::string name, text;
    bool saved;
    std::optional<std::string> problem;
  };
  const std::string https = "https://";
  const std::vector<Case> cases = {
      {"webhook_url", https + std::string(2040, 'a'), true, std::nullopt},  // 2048 bytes
      {"webhook_url", https + std::string(2041, 'a'), false, "webhook_url isn\u2019t a valid https address"},
      {"webhook_url", "https://hooks.example/a b", false, "webhook_url isn\u2019t a valid https address"},
      {"webhook_url", "HTTPS://hooks.example/", false, "webhook_url isn\u2019t a valid https address"},
      {"webhook_url", "https://h\u00f6oks.example/", false, "webhook_url isn\u2019t a valid https address"},
      {"webhook_key", "1234567", false, "webhook_key doesn\u2019t look like a key"},
      {"webhook_key", std::string(4096, 'k'), true, std::nullopt},
      {"webhook_key", std::string(4097, 'k'), false, "webhook_key doesn\u2019t look like a key"},
      {"webhook_key", "key with\ttab", false, "webhook_key doesn\u2019t look like a key"},
      {"auth_format.txt", "", true, std::nullopt},
      {"auth_format.txt", "bad \xff bytes", false, "Couldn\u2019t read auth_format.txt"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    hook(c.name, c.text);
    // Forced, so a fingerprint left by the case before cannot skip the import.
    const HookImport result = qv_hook_import(true);
    EXPECT_EQ(result.changed, c.saved) << c.name << ": " << c.text.substr(0, 40);
    EXPECT_EQ(result.problem, c.problem) << c.name << ": " << c.text.substr(0, 40);
  }
  // Stored by the empty auth_format.txt; the unreadable one after it must not replace it.
  EXPECT_EQ(item("webhook_auth"), "both");

  // A later file's problem is the one reported; a failing store is a problem too.
  fs::remove_all(dir);
  hook("webhook_url", "ftp://x");
  hook("webhook_key", "short");
  EXPECT_EQ(qv_hook_import(true).problem, "webhook_key doesn\u2019t look like a key");
  // An earlier case has already stored a webhook_key, so storing this one is a replace, which is
  // the operation made to fail.
  keychain->fail(Op::replace, platform::KeychainStatus::auth_failed);
  hook("webhook_key", kKey);
  EXPECT_EQ(qv_hook_import(true).problem, std::string(platform::describe(platform::KeychainStatus::auth_failed)));
}

// Each file breaks one rule: the first is a link, the second belongs to another user, the third is
// 8193 bytes, one over the limit. The import and the clean-up must both leave them and the link's
// target as they were.
TEST_F(HookTest, OnlyTheOwnersSmallRegularFilesAreEverTouched) {
  const fs::path outside = env.root() / "elsewhere.txt";
  testsupport::spill(outside, kUrl);
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  fs::create_directories(dir);
  fs::create_symlink(outside, dir / "webhook_url");
  const fs::path foreign = hook("webhook_key", kKey, 0644);
  // Giving a file to another user needs privilege, so this test has to run as root. Root could
  // read the file anyway, which leaves the owner check as the thing that keeps it out.
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  const fs::path big = hook("auth_format.txt", std::string(kHookFileLimit + 1, 'b'), 0644);

  const HookImport result = qv_hook_import(false);
  EXPECT_TRUE(result.dir);
  EXPECT_FALSE(result.url_file || result.key_file || result.auth_file || result.changed);
  EXPECT_EQ(qv_hook_cleanup(), 0);
  EXPECT_EQ(slurp(outside), kUrl);
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(slurp(foreign), kKey);
  EXPECT_EQ(mode_of(foreign), 0644u);
  EXPECT_EQ(slurp(big).size(), kHookFileLimit + 1);
  EXPECT_EQ(keychain->item_count(), 0u);
}

// The target holds a valid address, so the result shows that the link itself is refused and not an
// empty folder. The clean-up's rmdir fails on a link, so the link stays too.
TEST_F(HookTest, ALinkedFolderIsNoHookFolder) {
  const fs::path real = env.root() / "real-hook";
  fs::create_directories(real);
  testsupport::spill(real / "webhook_url", kUrl);
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(real, dir);
  EXPECT_EQ(core::dump_compact(to_json(qv_hook_import(false))),
            R"({"dir":false,"url_file":false,"key_file":false,"auth_file":false,"saved_url":false,"saved_key":false,)"
            R"("saved_auth":false,"changed":false,"problem":null})");
  EXPECT_EQ(qv_hook_cleanup(), 0);
  EXPECT_EQ(slurp(real / "webhook_url"), kUrl);
  EXPECT_TRUE(fs::is_symlink(dir));
}

TEST_F(HookTest, CleanupZeroesDeletesAndForgets) {
  all_three();
  // A descriptor held open shows what was written before the name went. A file with a second
  // name elsewhere is that name's too: it keeps its bytes and loses only the hook's name.
  const core::UniqueFd url(::open((dir / "webhook_url").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(url);
  fs::create_hard_link(dir / "webhook_key", env.root() / "webhook_key");
  ASSERT_TRUE(qv_hook_import(false).changed);

  EXPECT_EQ(qv_hook_cleanup(), 3);
  EXPECT_FALSE(fs::exists(dir));
  // Opening through /proc reaches the file after its name is gone and reads from the start. The
  // length is unchanged, with a zero for each byte of the address.
  EXPECT_EQ(slurp("/proc/self/fd/" + std::to_string(url.get())), std::string(kUrl.size(), '\0'));
  EXPECT_EQ(slurp(env.root() / "webhook_key"), kKey);
  // Down from two names to one: the clean-up removed the hook's name and left the other.
  EXPECT_EQ(fs::hard_link_count(env.root() / "webhook_key"), 1u);
  EXPECT_EQ(item("webhook_key"), kKey) << "the stored settings stay";

  const HookImport after = qv_hook_import(false);  // runs in full: the clean-up forgot
  EXPECT_FALSE(after.dir);

  // Another file keeps the folder.
  all_three();
  testsupport::spill(dir / "notes", "mine");
  // The count covers the three hook files and not the extra one, whose presence makes rmdir fail.
  EXPECT_EQ(qv_hook_cleanup(), 3);
  EXPECT_TRUE(fs::exists(dir / "notes"));
}

}  // namespace
}  // namespace os
